package lumitone.module;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.FileTime;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

class LibraryTest {
    @TempDir
    Path music;
    @TempDir
    Path home;

    @BeforeEach
    void tools() {
        Fixtures.needFfmpeg();
    }

    static Entry byTitle(Library library, String title) {
        for (Entry e : library.snapshot().entries) if (e.title.equals(title)) return e;
        return null;
    }

    /** Replaces the bytes of `from` with `to` (same length) in place, keeping size and modification time. */
    static void patchKeepingStamp(Path file, String from, String to) throws Exception {
        FileTime stamp = Files.getLastModifiedTime(file);
        byte[] bytes = Files.readAllBytes(file);
        String text = new String(bytes, StandardCharsets.ISO_8859_1);
        int at = text.indexOf(from);
        assertTrue(at >= 0, "fixture holds " + from);
        System.arraycopy(to.getBytes(StandardCharsets.ISO_8859_1), 0, bytes, at, to.length());
        Files.write(file, bytes);
        Files.setLastModifiedTime(file, stamp);
    }

    @Test
    void restartReusesTheIndexRereadsChangedFilesAndDropsRemovedOnes() throws Exception {
        Path kept = Fixtures.make(music.resolve("a/kept.wav"), Fixtures.song().title("AAAA kept").seconds(1));
        Path changed = Fixtures.make(music.resolve("b/changed.wav"), Fixtures.song().title("CCCC old").seconds(1));
        Path removed = Fixtures.make(music.resolve("removed.mp3"), Fixtures.song().title("Gone").seconds(1));
        Library first = new Library(home, List.of(music));
        first.scan();
        assertEquals(3, first.snapshot().entries.size());
        String keptId = byTitle(first, "AAAA kept").id;
        String changedId = byTitle(first, "CCCC old").id;
        assertTrue(Files.exists(home.resolve("index.bin")));

        // Same size and time: the index is trusted, so a change of bytes alone goes unseen.
        patchKeepingStamp(kept, "AAAA", "ZZZZ");
        // A new time: read again.
        patchKeepingStamp(changed, "CCCC old", "DDDD new");
        Files.setLastModifiedTime(changed, FileTime.fromMillis(Files.getLastModifiedTime(changed).toMillis() + 5000));
        Files.delete(removed);

        Library second = new Library(home, List.of(music));
        second.loadIndex();
        assertEquals(3, second.snapshot().entries.size(), "the saved index serves before any scan");
        assertNotNull(byTitle(second, "AAAA kept"));
        second.scan();
        Snapshot s = second.snapshot();
        assertEquals(2, s.entries.size());
        assertEquals(keptId, byTitle(second, "AAAA kept").id, "unchanged file keeps its entry and id");
        Entry re = byTitle(second, "DDDD new");
        assertNotNull(re, "changed file read again");
        assertEquals(changedId, re.id, "the id follows the path, not the tags");
        assertNull(byTitle(second, "Gone"));

        // And the saved index now says the same.
        Library third = new Library(home, List.of(music));
        third.loadIndex();
        assertEquals(2, third.snapshot().entries.size());
        assertNotNull(byTitle(third, "DDDD new"));
    }

    @Test
    void idsAreValidStableAndDistinctAcrossMusicFolders(@TempDir Path other) throws Exception {
        Fixtures.make(music.resolve("x/same.wav"), Fixtures.song().title("One").seconds(0.5));
        Fixtures.make(other.resolve("x/same.wav"), Fixtures.song().title("Two").seconds(0.5));
        Library library = new Library(home, List.of(music, other));
        library.scan();
        String one = byTitle(library, "One").id;
        String two = byTitle(library, "Two").id;
        assertNotEquals(one, two);
        for (String id : List.of(one, two)) {
            assertTrue(Text.isTrackId(id), id);
            assertTrue(id.startsWith("lc:") && id.length() <= 67, id);
        }
        // A fresh index (another machine, a deleted cache) gives the same ids.
        Library again = new Library(home.resolve("elsewhere"), List.of(music, other));
        Files.createDirectories(home.resolve("elsewhere"));
        again.scan();
        assertEquals(one, byTitle(again, "One").id);
        assertEquals(two, byTitle(again, "Two").id);
    }

    @Test
    void tracksOfAnUnmountedFolderStayListed(@TempDir Path drive) throws Exception {
        Fixtures.make(music.resolve("here.wav"), Fixtures.song().title("Here").seconds(0.5));
        Path away = Fixtures.make(drive.resolve("away.wav"), Fixtures.song().title("Away").seconds(0.5));
        Library library = new Library(home, List.of(music, drive));
        library.scan();
        assertEquals(2, library.snapshot().entries.size());
        // Unmounted: the mount point is left empty. Nothing of it is forgotten.
        Files.delete(away);
        library.scan();
        assertNotNull(byTitle(library, "Away"));
        Library restarted = new Library(home, List.of(music, drive.resolve("gone")));
        restarted.scan();
        assertNotNull(byTitle(restarted, "Here"));
    }

    @Test
    void damagedIndexIsReadAsEmptyAndRebuilt() throws Exception {
        Fixtures.make(music.resolve("song.ogg"), Fixtures.song().title("Only").seconds(0.5));
        Files.write(home.resolve("index.bin"), new byte[] {0x4C, 0x55, 0x4D, 0x49, 0, 0, 0, 3, 0x7F});
        Library library = new Library(home, List.of(music));
        library.loadIndex();
        assertTrue(library.snapshot().entries.isEmpty());
        library.scan();
        assertNotNull(byTitle(library, "Only"));
        Library reloaded = new Library(home, List.of(music));
        reloaded.loadIndex();
        assertEquals(1, reloaded.snapshot().entries.size());
    }

    @Test
    void sidecarLyricsHiddenFoldersAndOtherFiles() throws Exception {
        Fixtures.make(music.resolve("with.ogg"), Fixtures.song().title("With").seconds(0.5));
        Files.writeString(music.resolve("with.lrc"), "[00:01.00]la");
        Fixtures.make(music.resolve(".hidden/secret.ogg"), Fixtures.song().title("Secret").seconds(0.5));
        Files.writeString(music.resolve("notes.txt"), "not music");
        Files.writeString(music.resolve("list.m3u"), "with.ogg\n");
        Library library = new Library(home, List.of(music));
        library.scan();
        Snapshot s = library.snapshot();
        assertEquals(1, s.entries.size());
        assertTrue(byTitle(library, "With").hasLyrics);
        assertEquals(List.of(music.resolve("list.m3u").toString()), s.playlists);
    }

    @Test
    void changesOnDiskArePickedUpWhileRunning() throws Exception {
        Fixtures.make(music.resolve("first.wav"), Fixtures.song().title("First").seconds(0.5));
        Library library = new Library(home, List.of(music));
        library.keepCurrent(200, 60_000);
        try {
            waitFor(() -> byTitle(library, "First") != null);
            Path made = Fixtures.make(home.resolve("staging/second.wav"), Fixtures.song().title("Second").seconds(0.5));
            Files.createDirectories(music.resolve("new"));
            Files.move(made, music.resolve("new/second.wav"));
            waitFor(() -> byTitle(library, "Second") != null);
            Files.delete(music.resolve("first.wav"));
            waitFor(() -> byTitle(library, "First") == null);
        } finally {
            library.close();
        }
    }

    static void waitFor(java.util.function.BooleanSupplier condition) throws InterruptedException {
        long end = System.nanoTime() + 60_000_000_000L;
        while (!condition.getAsBoolean()) {
            assertTrue(System.nanoTime() < end, "condition not met within 60 s");
            Thread.sleep(50);
        }
    }

    @Test
    void musicFoldersFromTheEnvironment(@TempDir Path user) throws Exception {
        Map<String, String> env = new HashMap<>();
        env.put("HOME", user.toString());
        env.put("LUMI_MUSIC_DIRS", "/srv/a::/srv/b/");
        assertEquals(List.of(Path.of("/srv/a"), Path.of("/srv/b")), Library.defaultRoots(env));

        env.remove("LUMI_MUSIC_DIRS");
        assertEquals(List.of(user.resolve("Music")), Library.defaultRoots(env), "no user-dirs file");

        Files.createDirectories(user.resolve(".config"));
        Files.writeString(user.resolve(".config/user-dirs.dirs"),
                "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_MUSIC_DIR=\"$HOME/Музыка\"\n");
        assertEquals(List.of(user.resolve("Музыка")), Library.defaultRoots(env));

        env.put("XDG_CONFIG_HOME", user.resolve("cfg").toString());
        Files.createDirectories(user.resolve("cfg"));
        Files.writeString(user.resolve("cfg/user-dirs.dirs"), "XDG_MUSIC_DIR=\"/mnt/music\"\n");
        assertEquals(List.of(Path.of("/mnt/music")), Library.defaultRoots(env));

        // Music set to the home folder itself means "disabled" to xdg-user-dirs.
        Files.writeString(user.resolve("cfg/user-dirs.dirs"), "XDG_MUSIC_DIR=\"$HOME/\"\n");
        assertEquals(List.of(user.resolve("Music")), Library.defaultRoots(env));
        assertFalse(Library.defaultRoots(env).isEmpty());
    }
}
