package lumitone.module;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Tag layouts that ffmpeg does not write, built byte by byte. */
class Id3Test {
    @TempDir
    Path dir;

    /** One second of silent-looking CBR frames: MPEG-1 layer III, 128 kbit/s, 44.1 kHz. */
    static byte[] frames() {
        int frameLength = 144 * 128000 / 44100;  // 417 bytes
        int count = 44100 / 1152 + 1;
        byte[] audio = new byte[frameLength * count];
        for (int i = 0; i < count; i++) {
            int at = i * frameLength;
            audio[at] = (byte) 0xFF;
            audio[at + 1] = (byte) 0xFB;
            audio[at + 2] = (byte) 0x90;
            audio[at + 3] = (byte) 0x64;
        }
        return audio;
    }

    static byte[] frame22(String id, String text, int encoding) {
        byte[] body = text.getBytes(encoding == 1 ? StandardCharsets.UTF_16 : StandardCharsets.ISO_8859_1);
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        out.writeBytes(id.getBytes(StandardCharsets.ISO_8859_1));
        int n = body.length + 1;
        out.write(n >> 16);
        out.write(n >> 8);
        out.write(n);
        out.write(encoding);
        out.writeBytes(body);
        return out.toByteArray();
    }

    static byte[] tag(int version, int flags, byte[] frames) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        out.writeBytes(new byte[] {'I', 'D', '3', (byte) version, 0, (byte) flags});
        int n = frames.length;
        out.writeBytes(new byte[] {(byte) ((n >> 21) & 0x7F), (byte) ((n >> 14) & 0x7F), (byte) ((n >> 7) & 0x7F), (byte) (n & 0x7F)});
        out.writeBytes(frames);
        return out.toByteArray();
    }

    @Test
    void id3v22FramesAndTheCbrDuration() throws Exception {
        ByteArrayOutputStream frames = new ByteArrayOutputStream();
        frames.writeBytes(frame22("TT2", "Старая песня", 1));
        frames.writeBytes(frame22("TP1", "Old Artist", 0));
        frames.writeBytes(frame22("TAL", "Old Album", 0));
        frames.writeBytes(frame22("TRK", "7/9", 0));
        frames.writeBytes(frame22("TYE", "1999", 0));
        frames.writeBytes(new byte[20]);  // padding
        Path file = dir.resolve("v22.mp3");
        ByteArrayOutputStream whole = new ByteArrayOutputStream();
        whole.writeBytes(tag(2, 0, frames.toByteArray()));
        whole.writeBytes(frames());
        Files.write(file, whole.toByteArray());
        Tags t = Tags.read(file, false);
        assertEquals("Старая песня", t.title);
        assertEquals("Old Artist", t.artist);
        assertEquals("Old Album", t.album);
        assertEquals(7, t.track);
        assertEquals(1999, t.year);
        assertEquals(1.0, t.duration, 0.05);
    }

    @Test
    void id3v1AloneAtTheEnd() throws Exception {
        byte[] v1 = new byte[128];
        System.arraycopy("TAG".getBytes(StandardCharsets.ISO_8859_1), 0, v1, 0, 3);
        System.arraycopy("Title One".getBytes(StandardCharsets.ISO_8859_1), 0, v1, 3, 9);
        System.arraycopy("Band".getBytes(StandardCharsets.ISO_8859_1), 0, v1, 33, 4);
        System.arraycopy("2004".getBytes(StandardCharsets.ISO_8859_1), 0, v1, 93, 4);
        v1[126] = 5;
        ByteArrayOutputStream whole = new ByteArrayOutputStream();
        whole.writeBytes(frames());
        whole.writeBytes(v1);
        Path file = dir.resolve("v1.mp3");
        Files.write(file, whole.toByteArray());
        Tags t = Tags.read(file, false);
        assertEquals("Title One", t.title);
        assertEquals("Band", t.artist);
        assertEquals(2004, t.year);
        assertEquals(5, t.track);
        assertEquals(1.0, t.duration, 0.05, "the ID3v1 block is not audio");
    }

    @Test
    void ffprobeReadsWhatTheOwnParsersDo() throws Exception {
        Fixtures.needFfmpeg();
        for (String ext : new String[] {"ogg", "m4a"}) {
            Path file = Fixtures.make(dir.resolve("p." + ext), Fixtures.song().title("Через ffprobe").artist("Кто-то")
                    .album("Где-то").track("4").seconds(1.5));
            Tags probed = Probe.read(file);
            Tags own = Tags.read(file, false);
            assertEquals(own.title, probed.title, ext);
            assertEquals(own.artist, probed.artist, ext);
            assertEquals(own.album, probed.album, ext);
            assertEquals(4, probed.track, ext);
            assertEquals(own.duration, probed.duration, 0.05, ext);
        }
        Path junk = dir.resolve("junk.ogg");
        Files.write(junk, new byte[100]);
        assertTrue(Library.read(dir, junk, "ogg", 100, 0) == null, "neither reader takes it: not in the library");
    }
}
