package lumitone.module;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.Random;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** Genres from every kind of tag, names of untagged files, and lengths that cannot be read. */
class GenreAndNameTest {
    @TempDir
    Path dir;

    @ParameterizedTest(name = "{0} -> {1}")
    @CsvSource(value = {
        "Rock|Rock",
        "(13)|Pop",
        "13|Pop",
        "0|Blues",
        "(17)(13)|Rock",
        "(4)Eurodisco|Eurodisco",
        "(RX)|Remix",
        "(CR)|Cover",
        "((Bracketed)|(Bracketed)",
        "191|Psybient",
        "(255)|''",
        "1999 Hits|1999 Hits",
        "  Jazz  |Jazz",
    }, delimiter = '|')
    void id3GenreForms(String tag, String genre) {
        assertEquals(genre, Tags.id3Genre(tag));
    }

    @Test
    void theGenreTableHasEveryNumber() {
        assertEquals(192, Tags.GENRES.length);
        assertEquals("Blues", Tags.v1Genre(0));
        assertEquals("Psybient", Tags.v1Genre(191));
        assertEquals("", Tags.v1Genre(255));
    }

    @ParameterizedTest(name = "{0} genre {1}")
    @CsvSource({
        "mp3,  Pop",
        "mp3,  (13)",
        "flac, Синти-поп",
        "ogg,  Folk",
        "opus, Folk",
        "m4a,  Jazz",
        "wav,  Ambient",
    })
    void genreFromRealFiles(String ext, String genre) throws Exception {
        Fixtures.needFfmpeg();
        Path file = Fixtures.make(dir.resolve("g." + ext), Fixtures.song().genre(genre).seconds(0.5));
        String expected = genre.equals("(13)") ? "Pop" : genre;
        assertEquals(expected, Tags.read(file, false).genre);
        assertEquals(expected, Library.read(dir, file, ext, Files.size(file), 0).json().get("genre"));
    }

    @Test
    void id3v1AndMp4NumberedGenres() throws Exception {
        Fixtures.needFfmpeg();
        // ID3v1 only: the genre is its last byte.
        Path v1 = Fixtures.make(dir.resolve("v1.mp3"), Fixtures.song().title("Old").extra("-write_id3v2", "0", "-write_id3v1", "1"));
        byte[] bytes = Files.readAllBytes(v1);
        assertTrue(new String(bytes, bytes.length - 128, 3, StandardCharsets.ISO_8859_1).equals("TAG"));
        bytes[bytes.length - 1] = 17;
        Files.write(v1, bytes);
        Tags tags = Tags.read(v1, false);
        assertEquals("Old", tags.title);
        assertEquals("Rock", tags.genre);
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(value = {
        "Artist - Title|0|Artist|Title",
        "Кино - Группа крови|0|Кино|Группа крови",
        "01 - Title|1|''|Title",
        "07. Song Name|7|''|Song Name",
        "03_Track|3|''|Track",
        "12 - Artist - Title|12|Artist|Title",
        "A - B - C|0|A|B - C",
        "2Pac - Changes|0|2Pac|Changes",
        "1999 - Prince|0|1999|Prince",
        "No dash here|0|''|No dash here",
        "Artist -|0|''|Artist -",
        "Artist-Title|0|''|Artist-Title",
    }, delimiter = '|')
    void untaggedFileNames(String stem, int track, String artist, String title) {
        String[] named = Entry.fromFileName(stem);
        assertEquals(Arrays.asList(Integer.toString(track), artist, title), Arrays.asList(named));
    }

    @Test
    void untaggedFileIsSplitButTagsWin() throws Exception {
        Fixtures.needFfmpeg();
        Path bare = Fixtures.make(dir.resolve("Кино - Группа крови.ogg"), Fixtures.song().title("").artist("").album("").seconds(0.5));
        Entry e = Library.read(dir, bare, "ogg", Files.size(bare), 0);
        assertEquals("Кино", e.artist);
        assertEquals("Группа крови", e.title);
        assertEquals(Catalog.artistId("Кино"), e.artistId);
        // An artist tag stays; only the title comes from the name.
        Path tagged = Fixtures.make(dir.resolve("X - Y.ogg"), Fixtures.song().title("").artist("Tagged").seconds(0.5));
        Entry t = Library.read(dir, tagged, "ogg", Files.size(tagged), 0);
        assertEquals("Tagged", t.artist);
        assertEquals("Y", t.title);
    }

    static byte[] id3Title(String title) {
        byte[] text = ("\u0003" + title).getBytes(StandardCharsets.UTF_8);
        byte[] out = new byte[10 + 10 + text.length];
        System.arraycopy("ID3".getBytes(StandardCharsets.ISO_8859_1), 0, out, 0, 3);
        out[3] = 3;
        int size = 10 + text.length;
        out[9] = (byte) size;  // small: one synchsafe byte
        System.arraycopy("TIT2".getBytes(StandardCharsets.ISO_8859_1), 0, out, 10, 4);
        out[17] = (byte) text.length;
        System.arraycopy(text, 0, out, 20, text.length);
        return out;
    }

    @Test
    void damagedAudioHasNoMadeUpLength() throws Exception {
        // A tag, then noise in which frame headers turn up by chance.
        byte[] noise = new byte[200_000];
        new Random(1).nextBytes(noise);
        byte[] tag = id3Title("Broken");
        byte[] bytes = Arrays.copyOf(tag, tag.length + noise.length);
        System.arraycopy(noise, 0, bytes, tag.length, noise.length);
        Path broken = Files.write(dir.resolve("broken.mp3"), bytes);
        assertEquals(0.0, Tags.read(broken, false).duration);
        Entry e = Library.read(dir, broken, "mp3", bytes.length, 0);
        assertEquals("Broken", e.title, "a file with tags is listed");
        assertEquals(0.0, e.duration, "its length is unknown, not guessed");
        assertEquals(0.0, e.json().get("duration"));

        // Noise alone: ffprobe may take it for a stream of unknown length, never a timed one.
        Path junk = Files.write(dir.resolve("junk.mp3"), noise);
        Entry j = Library.read(dir, junk, "mp3", noise.length, 0);
        assertTrue(j == null || j.duration == 0, "noise is not timed");
        // Nothing that looks like audio or tags: not a track.
        Path zeros = Files.write(dir.resolve("zeros.mp3"), new byte[8192]);
        assertEquals(null, Library.read(dir, zeros, "mp3", 8192, 0));
    }

    @Test
    void mp3WithoutALengthHeaderIsStillTimedFromItsFrames() throws Exception {
        Fixtures.needFfmpeg();
        Path file = Fixtures.make(dir.resolve("cbr.mp3"), Fixtures.song().seconds(3).extra("-write_xing", "0", "-b:a", "128k"));
        assertEquals(3.0, Tags.read(file, false).duration, 0.2);
    }
}
