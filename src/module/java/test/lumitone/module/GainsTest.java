package lumitone.module;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The level tags: read from each container, served as the track's "loudness", kept in the index. */
class GainsTest {
    @TempDir
    Path dir;

    /** One tag and the loudness it alone implies ("NaN": none). */
    @ParameterizedTest(name = "{0}={1}")
    @CsvSource(delimiter = '|', value = {
        "REPLAYGAIN_TRACK_GAIN|-6.20 dB|-11.8",
        "replaygain_track_gain|+1.5 dB|-19.5",
        "REPLAYGAIN_TRACK_GAIN|-3,25 dB|-14.75",
        "REPLAYGAIN_TRACK_GAIN|  -7 db |-11",
        "REPLAYGAIN_ALBUM_GAIN|-2.00 dB|-16",
        "R128_TRACK_GAIN|-1280|-18",
        "R128_TRACK_GAIN|+256|-24",
        "R128_ALBUM_GAIN|0|-23",
        "R128_TRACK_GAIN|-5.0|NaN",
        "REPLAYGAIN_TRACK_GAIN|loud|NaN",
        "REPLAYGAIN_TRACK_GAIN|''|NaN",
        "REPLAYGAIN_TRACK_GAIN|-99 dB|NaN",
        "R128_TRACK_GAIN|-30000|NaN",
        "REPLAYGAIN_TRACK_PEAK|0.98|NaN",
    })
    void oneTag(String name, String value, double loudness) {
        Gains g = new Gains();
        g.tag(name, value);
        assertEquals(loudness, g.loudness(), 1e-9);
    }

    /** Which tag wins when several are there. */
    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', value = {
        "track before album|REPLAYGAIN_ALBUM_GAIN=-1 dB;REPLAYGAIN_TRACK_GAIN=-4 dB|-14",
        "R128 before ReplayGain|REPLAYGAIN_TRACK_GAIN=-4 dB;R128_TRACK_GAIN=-2560|-13",
        "a track gain of either kind before an album gain|R128_ALBUM_GAIN=-2560;REPLAYGAIN_TRACK_GAIN=-4 dB|-14",
        "the first of two equal tags|REPLAYGAIN_TRACK_GAIN=-4 dB;REPLAYGAIN_TRACK_GAIN=-9 dB|-14",
        "a broken tag leaves the next one|REPLAYGAIN_TRACK_GAIN=x;REPLAYGAIN_TRACK_GAIN=-9 dB|-9",
        "album alone|REPLAYGAIN_ALBUM_GAIN=-1 dB;REPLAYGAIN_ALBUM_PEAK=1.2|-17",
    })
    void precedence(String what, String tags, double loudness) {
        Gains g = new Gains();
        for (String t : tags.split(";")) g.tag(t.substring(0, t.indexOf('=')), t.substring(t.indexOf('=') + 1));
        assertEquals(loudness, g.loudness(), 1e-9, what);
    }

    /** Real files, tagged as the usual taggers write them (ID3 TXXX, Vorbis comments, Opus comments). */
    @ParameterizedTest(name = "{0}: {1}")
    @CsvSource(delimiter = '|', value = {
        "mp3|REPLAYGAIN_TRACK_GAIN=-6.20 dB;REPLAYGAIN_TRACK_PEAK=0.988|-11.8|0.988",
        "mp3|REPLAYGAIN_ALBUM_GAIN=+1.50 dB|-19.5|NaN",
        "mp3|''|NaN|NaN",
        "flac|REPLAYGAIN_TRACK_GAIN=-6.20 dB;REPLAYGAIN_ALBUM_GAIN=-5 dB;REPLAYGAIN_ALBUM_PEAK=1.0|-11.8|NaN",
        "flac|''|NaN|NaN",
        "ogg|replaygain_track_gain=-3.00 dB|-15|NaN",
        "opus|R128_TRACK_GAIN=-1280;REPLAYGAIN_TRACK_GAIN=-9 dB|-18|NaN",
        "opus|R128_ALBUM_GAIN=512|-25|NaN",
    })
    void fromFiles(String ext, String tags, double loudness, double peak) throws Exception {
        Fixtures.needFfmpeg();
        Fixtures.Song song = Fixtures.song().seconds(0.5);
        if (!tags.isEmpty()) for (String t : tags.split(";")) song.extra("-metadata", t);
        Path file = Fixtures.make(dir.resolve("song." + ext), song);
        Tags read = Tags.read(file, false);
        assertEquals(loudness, read.gains.loudness(), 1e-9);
        assertEquals(peak, read.gains.trackPeak, 1e-9);
        assertEquals("Song", read.title, "the other tags still read");
    }

    static byte[] atom(String type, byte[]... parts) {
        ByteArrayOutputStream body = new ByteArrayOutputStream();
        for (byte[] p : parts) body.writeBytes(p);
        ByteBuffer b = ByteBuffer.allocate(8 + body.size());
        b.putInt(8 + body.size()).put(type.getBytes(StandardCharsets.ISO_8859_1)).put(body.toByteArray());
        return b.array();
    }

    static byte[] freeform(String name, String value) {
        byte[] flags = new byte[4];
        return atom("----", atom("mean", flags, "com.apple.iTunes".getBytes(StandardCharsets.UTF_8)),
                atom("name", flags, name.getBytes(StandardCharsets.UTF_8)),
                atom("data", new byte[] {0, 0, 0, 1}, new byte[4], value.getBytes(StandardCharsets.UTF_8)));
    }

    /** MP4 freeform items as iTunes-style taggers write them. */
    @Test
    void fromMp4FreeformItems() {
        Tags tags = Tags.empty();
        for (byte[] item : List.of(freeform("replaygain_album_gain", "-2.00 dB"), freeform("replaygain_track_gain", "-6.20 dB"),
                freeform("replaygain_track_peak", "0.5"))) {
            tags.ilstItem("----", item, 8, item.length);
        }
        assertEquals(-11.8, tags.gains.loudness(), 1e-9);
        assertEquals(0.5, tags.gains.trackPeak, 1e-9);
    }

    @Test
    void theTrackObjectCarriesTheLoudnessOnlyWhenKnown() throws Exception {
        Entry tagged = Songs.entry("/m/a.flac", "T", "A", "B", 0, 1);
        tagged.loudness = -11.8049;
        Entry plain = Songs.entry("/m/b.flac", "U", "A", "B", 0, 1);
        assertEquals(-11.8, tagged.json().get("loudness"));
        assertFalse(plain.json().containsKey("loudness"));
        for (Entry e : List.of(tagged, plain)) assertEquals(Json.write(e.json()), e.raw().toString());
        Map<String, Object> parsed = Json.object(Json.parse(tagged.raw().toString()));
        assertEquals(-11.8, ((Number) parsed.get("loudness")).doubleValue(), 1e-9);
    }

    @Test
    void theIndexKeepsTheLoudness() throws Exception {
        Entry tagged = Songs.entry("/m/a.flac", "T", "A", "B", 0, 1);
        tagged.loudness = -9.5;
        Entry plain = Songs.entry("/m/b.flac", "U", "A", "B", 0, 1);
        IndexFile.save(dir.resolve("index.bin"), List.of(tagged, plain), List.of());
        IndexFile.Content read = IndexFile.load(dir.resolve("index.bin"));
        assertFalse(read.old);
        assertEquals(-9.5, read.entries.get(0).loudness);
        assertTrue(Double.isNaN(read.entries.get(1).loudness));
        assertFalse(read.entries.get(0).gainsUnread);
    }

    /** An index from before the level tags: its files are read again once, the rest of the entry kept. */
    @Test
    void anIndexWithoutLoudnessReadsTheFilesAgain() throws Exception {
        Fixtures.needFfmpeg();
        Path music = Files.createDirectories(dir.resolve("music"));
        Path home = Files.createDirectories(dir.resolve("home"));
        Path file = Fixtures.make(music.resolve("a.mp3"), Fixtures.song().seconds(0.5).extra("-metadata", "REPLAYGAIN_TRACK_GAIN=-4 dB"));
        Library first = new Library(home, List.of(music));
        first.scan();
        Entry e = first.snapshot().entries.get(0).copy();
        assertEquals(-14, e.loudness, 1e-9);
        e.loudness = Double.NaN;
        e.added = 1_700_000_000L;
        IndexFile.save(home.resolve("index.bin"), new ArrayList<>(List.of(e)), List.of(), IndexFile.NO_GAINS_VERSION);

        IndexFile.Content old = IndexFile.load(home.resolve("index.bin"));
        assertTrue(old.old);
        assertTrue(old.entries.get(0).gainsUnread);

        Library library = new Library(home, List.of(music));
        library.loadIndex();
        library.scan();
        Entry now = library.snapshot().entries.get(0);
        assertEquals(-14, now.loudness, 1e-9);
        assertEquals(e.id, now.id);
        assertEquals(1_700_000_000L, now.added, "the time it was first indexed stays");
        assertEquals(file.toString(), now.path);
        byte[] head = Files.readAllBytes(home.resolve("index.bin"));
        assertEquals(9, ByteBuffer.wrap(head).order(ByteOrder.LITTLE_ENDIAN).getInt(4));
        assertFalse(IndexFile.load(home.resolve("index.bin")).old);
    }
}
