package lumitone.module;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.function.UnaryOperator;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

class IndexFileTest {
    @TempDir
    Path home;

    /** Every field of an entry, to compare entries whole. */
    static String fields(Entry e) {
        return String.join("|", e.id, e.path, e.rel(), Long.toString(e.size), Long.toString(e.modified), e.format, e.title,
                e.artist, e.album, e.albumArtist, e.track + "/" + e.disc + "/" + e.year, Double.toString(e.duration),
                e.hasCover + "/" + e.embeddedLyrics + "/" + e.hasLyrics, e.titleKey, e.artistKey, e.albumKey, e.sortArtist,
                e.bareTitle, e.artistId, e.albumId, Arrays.toString(e.credits), Double.toString(e.loudness));
    }

    static List<Entry> library() {
        List<Entry> out = new ArrayList<>();
        out.add(Songs.entry("/m/a/one.mp3", "Yesterday (Remastered)", "The Beatles", "Help!", 1965, 125.5));
        out.add(Songs.entry("/m/ru/ёлка.flac", "В лесу родилась ёлочка", "Хор & Оркестр", "Новый год", 1990, 100));
        out.add(Songs.entry("/m/emoji/x.ogg", "Party 🎉 Time", "DJ 🐙 feat. MC Ink", "", 0, 0));
        // Wide texts of odd and even lengths after narrow ones of odd length, and a lone surrogate.
        out.add(Songs.entry("/m/o", "Ж", "a", "Жж", 0, 0));
        out.add(Songs.entry("/m/o2", "b\ud800c", "Жжж", "ab", 0, 0));
        Entry odd = Songs.entry("/m/a\\b/odd.wav", "", "", "", 0, 1e-3);
        odd.rel = "a/b/odd.wav";  // a backslash in a name: the relative path is not the end of the path
        odd.size = Long.MAX_VALUE;
        odd.modified = -1;
        odd.track = 7;
        odd.disc = 2;
        odd.hasCover = true;
        odd.embeddedLyrics = true;
        odd.hasLyrics = true;
        out.add(odd);
        Entry cafe = Songs.entry("/m/fr/cafe.m4a", "Café del Mar", "Energy 52", "Café", 1993, 400);
        cafe.format = "alac";
        cafe.hasLyrics = true;
        cafe.loudness = -7.25;
        out.add(cafe);
        return out;
    }

    @Test
    void roundTripKeepsEveryFieldAndTheOrder() throws Exception {
        List<Entry> saved = library();
        assertTrue(saved.get(2).credits.length > 0, "the fixture has a shared credit");
        List<String> playlists = List.of("/m/lists/Mix.m3u8", "/m/списки/Лучшее.xspf");
        Path file = home.resolve("index.bin");
        IndexFile.save(file, saved, playlists);
        IndexFile.Content loaded = IndexFile.load(file);
        assertEquals(saved.stream().map(IndexFileTest::fields).toList(), loaded.entries.stream().map(IndexFileTest::fields).toList());
        assertEquals(playlists, loaded.playlists);

        // Saved again, the same bytes: nothing is lost or added on the way through.
        Path again = home.resolve("again.bin");
        IndexFile.save(again, loaded.entries, loaded.playlists);
        assertEquals(Arrays.toString(Files.readAllBytes(file)), Arrays.toString(Files.readAllBytes(again)));

        IndexFile.save(file, List.of(), List.of());
        assertTrue(IndexFile.load(file).entries.isEmpty());
    }

    /** Ways a file on disk can differ from what was written; each must read as no index at all. */
    static final List<UnaryOperator<byte[]>> DAMAGE = List.of(
            b -> Arrays.copyOf(b, b.length - 1),                 // cut short by one byte
            b -> Arrays.copyOf(b, b.length / 2),                 // cut in the middle
            b -> Arrays.copyOf(b, 20),                           // little more than the header
            b -> new byte[0],                                    // empty
            b -> Arrays.copyOf(b, b.length + 1),                 // a byte too many
            b -> flip(b, b.length - 3),                          // one bit in the texts
            b -> flip(b, 40),                                    // one bit in the numbers
            b -> flip(b, 5),                                     // another version
            // The format before this one: big-endian "LUMI", version 5.
            b -> new byte[] {0x4C, 0x55, 0x4D, 0x49, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});

    static byte[] flip(byte[] b, int at) {
        byte[] c = b.clone();
        c[at] ^= 0x10;
        return c;
    }

    @Test
    void damagedOrOldFilesReadAsEmpty() throws Exception {
        Path file = home.resolve("index.bin");
        IndexFile.save(file, library(), List.of("/m/x.m3u"));
        byte[] good = Files.readAllBytes(file);
        for (int i = 0; i < DAMAGE.size(); i++) {
            Path damaged = home.resolve("damaged-" + i + ".bin");
            Files.write(damaged, DAMAGE.get(i).apply(good));
            IndexFile.Content c = IndexFile.load(damaged);
            assertTrue(c.entries.isEmpty() && c.playlists.isEmpty(), "damage #" + i);
        }
        assertTrue(IndexFile.load(home.resolve("missing.bin")).entries.isEmpty());
    }

    @ParameterizedTest
    @ValueSource(ints = {1, 2})
    void aTruncatedIndexIsRebuiltFromTheMusic(int cutDivisor, @TempDir Path music) throws Exception {
        Fixtures.needFfmpeg();
        Fixtures.make(music.resolve("a.wav"), Fixtures.song().title("Alpha").seconds(0.3));
        Fixtures.make(music.resolve("b/c.ogg"), Fixtures.song().title("Beta").seconds(0.3));
        Library first = new Library(home, List.of(music));
        first.scan();
        Path file = home.resolve("index.bin");
        byte[] good = Files.readAllBytes(file);
        Files.write(file, Arrays.copyOf(good, good.length - good.length / (2 * cutDivisor)));

        Library second = new Library(home, List.of(music));
        second.loadIndex();
        assertTrue(second.snapshot().entries.isEmpty(), "a cut index is not trusted");
        second.scan();
        assertNotNull(LibraryTest.byTitle(second, "Beta"));
        // Rebuilt whole: the same tracks and playlists; only the time they were added
        // is the rebuild's, since the cut index no longer said when that was.
        Path before = home.resolve("before.bin");
        Files.write(before, good);
        assertEquals(withoutAddedTime(IndexFile.load(before)), withoutAddedTime(IndexFile.load(file)), "written whole again");

        Library third = new Library(home, List.of(music));
        third.loadIndex();
        assertEquals(2, third.snapshot().entries.size());
    }

    static List<Object> withoutAddedTime(IndexFile.Content content) {
        List<Object> out = new ArrayList<>(content.playlists);
        for (Entry e : content.entries) {
            java.util.Map<String, Object> o = new java.util.LinkedHashMap<>(e.json());
            o.remove("added");
            out.add(o);
        }
        return out;
    }
}
