package lumitone.module;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;

import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

class TagsTest {
    @TempDir
    static Path dir;
    static Path png;

    @BeforeAll
    static void cover() throws Exception {
        Fixtures.needFfmpeg();
        png = Fixtures.cover(dir, "cover.png", 32);
    }

    static final String LYRICS = "Первая строка\nSecond line";

    /** Each format with what its tags can carry (wav: RIFF INFO has no album artist, disc or lyrics). */
    @ParameterizedTest(name = "{0} id3v2.{1}")
    @CsvSource({
        "mp3,  3, true,  true",
        "mp3,  4, true,  true",
        "m4a,  3, true,  true",
        "flac, 3, true,  true",
        "ogg,  3, true,  false",
        "opus, 3, true,  false",
        "wav,  3, false, false",
    })
    void readsTagsDurationCoverAndLyrics(String ext, String id3, boolean full, boolean picture) throws Exception {
        Path file = Fixtures.make(dir.resolve(ext + id3 + "/song." + ext), Fixtures.song()
                .title("Ёлка — «зимняя»").artist("Артист").album("Альбом").albumArtist("Various")
                .track("3/12").disc("2/2").date("2019-04-01").lyrics(LYRICS).seconds(3.25).id3(id3).cover(png));
        Tags tags = Tags.read(file, true);
        assertEquals("Ёлка — «зимняя»", tags.title);
        assertEquals("Артист", tags.artist);
        assertEquals("Альбом", tags.album);
        assertEquals(3, tags.track);
        assertEquals(2019, tags.year);
        assertEquals(3.25, tags.duration, 0.1, "duration");
        if (full) {
            assertEquals("Various", tags.albumArtist);
            assertEquals(2, tags.disc);
            assertEquals(LYRICS, tags.lyrics);
        }
        assertEquals(picture, tags.hasCover, "cover");
        if (picture) {
            assertArrayEquals(Files.readAllBytes(png), tags.cover, "cover bytes as embedded");
            assertEquals("image/png", tags.coverMime);
        }
        // Without asking for the picture it is only noted.
        Tags light = Tags.read(file, false);
        assertEquals(picture, light.hasCover);
        assertEquals(null, light.cover);
    }

    @ParameterizedTest
    @CsvSource({"aac, 4.0", "mp3, 61.5", "ogg, 61.5", "opus, 61.5", "flac, 61.5", "m4a, 61.5"})
    void durationOfLongerFilesIsRight(String ext, double seconds) throws Exception {
        // Longer files: an Ogg end page far from the start, an MP3 frame count.
        Path file = Fixtures.make(dir.resolve("long/" + seconds + "." + ext), Fixtures.song().seconds(seconds));
        assertEquals(seconds, Tags.read(file, false).duration, 0.1);
    }

    @Test
    void contentDecidesNotTheExtension() throws Exception {
        Path flac = Fixtures.make(dir.resolve("misnamed/real.flac"), Fixtures.song().title("Inside").seconds(1));
        Path misnamed = dir.resolve("misnamed/fake.mp3");
        Files.copy(flac, misnamed);
        Tags tags = Tags.read(misnamed, false);
        assertEquals("Inside", tags.title);
        assertEquals(1.0, tags.duration, 0.05);
    }

    @Test
    void garbageIsRefused() throws IOException {
        Path junk = dir.resolve("junk.mp3");
        Files.write(junk, new byte[4096]);
        assertThrows(IOException.class, () -> Tags.read(junk, false));
        Path empty = dir.resolve("empty.ogg");
        Files.write(empty, new byte[0]);
        assertThrows(IOException.class, () -> Tags.read(empty, false));
        Path cut = dir.resolve("cut.m4a");
        Files.write(cut, new byte[] {0, 0, 0, 24, 'f', 't', 'y', 'p', 'M', '4', 'A', ' '});
        assertThrows(IOException.class, () -> Tags.read(cut, false));
    }

    @Test
    void emptyTitleFallsBackToTheFileName() throws Exception {
        Path file = Fixtures.make(dir.resolve("untitled/My Song.ogg"), Fixtures.song().title("").artist("").seconds(1));
        Entry e = Library.read(dir.resolve("untitled"), file, "ogg", Files.size(file), 0);
        assertEquals("My Song", e.title);
        assertEquals("", e.artist);
        assertFalse(e.hasCover);
        assertTrue(Text.isTrackId(e.id), e.id);
    }
}
