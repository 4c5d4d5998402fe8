package lumitone.module;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** Music folders given and changed by the host, the status, plays across restarts, and older indexes. */
class FoldersTest {
    @TempDir
    Path dir;

    /** The value of a successful "/call", parsed. */
    static Map<String, Object> call(Web web, String method, String args) throws Exception {
        Map<String, Object> reply = web.call("{\"method\":\"" + method + "\",\"args\":" + args + "}");
        assertEquals(true, reply.get("ok"), reply.toString());
        return Json.object(Json.parse((String) reply.get("value")));
    }

    static String error(Web web, String method, String args) {
        Map<String, Object> reply = web.call("{\"method\":\"" + method + "\",\"args\":" + args + "}");
        assertEquals(false, reply.get("ok"));
        return (String) reply.get("error");
    }

    static Map<String, Object> folder(Map<String, Object> status, Path path) {
        for (Object f : Json.array(status.get("folders"))) {
            if (Json.object(f).get("path").equals(path.toString())) return Json.object(f);
        }
        return null;
    }

    static List<String> titles(Web web, String query) throws Exception {
        Map<String, Object> api = call(web, "api", Json.write(Json.obj("path", "/api/library/tracks?sort=title&" + query)));
        return Songs.titles(api.get("tracks"));
    }

    @Test
    void foldersCallAddsAndRemovesWhileRunning() throws Exception {
        Fixtures.needFfmpeg();
        Path a = dir.resolve("a"), b = dir.resolve("b");
        Fixtures.make(a.resolve("one.wav"), Fixtures.song().title("A1").seconds(0.3));
        Fixtures.make(a.resolve("sub/two.wav"), Fixtures.song().title("A2").seconds(0.3));
        Fixtures.make(b.resolve("three.wav"), Fixtures.song().title("B1").seconds(0.3));
        Library library = new Library(dir.resolve("home"), List.of(a));
        Web web = new Web("t", library);
        library.keepCurrent(200, 600_000);
        try {
            LibraryTest.waitFor(() -> library.snapshot().entries.size() == 2);
            LibraryTest.waitFor(() -> !(Boolean) library.status().get("scanning"));
            Map<String, Object> status = call(web, "api", "{\"path\":\"/api/library/status\"}");
            assertEquals(false, status.get("fromEnv"));
            assertEquals(2.0, status.get("tracks"));
            assertEquals(2.0, status.get("scanned"));
            assertEquals(Json.obj("path", a.toString(), "tracks", 2.0, "present", true, "scanning", false), folder(status, a));

            // Added: its track becomes listed without a restart.
            Map<String, Object> reply = call(web, "folders", Json.write(Json.obj("dirs", List.of(a.toString(), b.toString()))));
            assertEquals(2, Json.array(reply.get("folders")).size());
            LibraryTest.waitFor(() -> library.snapshot().entries.size() == 3);
            assertEquals(List.of("A1", "A2", "B1"), titles(web, ""));
            LibraryTest.waitFor(() -> !(Boolean) library.status().get("scanning"));
            assertEquals(1, folder(library.status(), b).get("tracks"));

            // Removed: its tracks are gone as soon as the call answers.
            reply = call(web, "folders", Json.write(Json.obj("dirs", List.of(b.toString()))));
            assertEquals(List.of("B1"), titles(web, ""));
            assertEquals(1.0, reply.get("tracks"));
            assertEquals(null, folder(reply, a));

            // Bad input changes nothing.
            for (String bad : List.of("{\"dirs\":\"/x\"}", "{\"dirs\":[\"relative\"]}", "{\"dirs\":[1]}", "{}")) {
                assertEquals("Неверный запрос", error(web, "folders", bad), bad);
            }
            assertEquals(List.of(b), library.roots());

            Map<String, Object> rescan = call(web, "rescan", "{}");
            assertEquals(1.0, rescan.get("tracks"));
        } finally {
            library.close();
        }
    }

    @Test
    void foldersFromTheEnvironmentCannotBeChanged() throws Exception {
        Path a = Files.createDirectories(dir.resolve("a"));
        Library library = new Library(dir.resolve("home"), List.of(a), true);
        library.use(Snapshot.empty());
        Web web = new Web("t", library);
        Map<String, Object> reply = call(web, "folders", Json.write(Json.obj("dirs", List.of("/elsewhere"))));
        assertEquals(true, reply.get("fromEnv"));
        assertEquals(List.of(a), library.roots());
    }

    @Test
    void playsAreCountedAndKeptAcrossRestarts() throws Exception {
        Path home = dir.resolve("home");
        Entry e = Songs.entry("/m/a.mp3", "Song", "Artist", "", 0, 10);
        Library library = new Library(home, List.of(Path.of("/m")));
        library.use(Songs.snapshot(e));
        Web web = new Web("t", library);
        assertEquals(Map.of(), call(web, "played", Json.write(Json.obj("id", e.id))));
        assertEquals(Map.of(), call(web, "played", Json.write(Json.obj("id", e.id))));
        assertEquals("Неверный запрос", error(web, "played", "{\"id\":\"../x\"}"));
        assertTrue(Files.exists(home.resolve("plays.json")));
        try (var files = Files.list(home)) {
            assertEquals(List.of(home.resolve("plays.json")), files.toList(), "no temporary file left");
        }

        Library restarted = new Library(home, List.of(Path.of("/m")));
        restarted.use(Songs.snapshot(e));
        Map<String, Object> track = e.json();
        assertEquals(2, track.get("plays"));
        assertTrue((Long) track.get("played") > 1_700_000_000L);

        // A damaged file counts as no plays and is replaced on the next play.
        Files.writeString(home.resolve("plays.json"), "{not json");
        Library damaged = new Library(home, List.of(Path.of("/m")));
        assertEquals(0, e.json().get("plays"));
        damaged.plays.played(e.id, 5);
        assertEquals(1.0, Json.object(Json.object(Json.parse(Files.readString(home.resolve("plays.json")))).get(e.id)).get("plays"));
    }

    @Test
    void anIndexOfTheVersionBeforeIsReadAndSavedAgain() throws Exception {
        Path home = Files.createDirectories(dir.resolve("home"));
        Entry e = Songs.entry("/gone/Мой путь.mp3", "Мой путь", "Мой", "Ёж", 2000, 10);
        e.modified = 1_600_000_000_123L;
        // The keys as the folding before made them: й folded to и.
        e.titleKey = "мои путь";
        e.artistKey = "мои";
        e.sortArtist = "мои";
        e.artistId = "ar" + Text.hash("мои", 12);
        IndexFile.save(home.resolve("index.bin"), List.of(e), List.of(), IndexFile.OLD_VERSION);

        IndexFile.Content old = IndexFile.load(home.resolve("index.bin"));
        assertTrue(old.old);
        Entry read = old.entries.get(0);
        assertEquals("Мой путь", read.title);
        assertEquals("", read.genre);
        assertEquals(1_600_000_000L, read.added, "added: the file's time");
        assertEquals("мой путь", read.titleKey);
        assertEquals(Catalog.artistId("Мой"), read.artistId);

        // A warm start on it searches with the folding of now, then saves the current form.
        Library library = new Library(home, List.of(Path.of("/gone")));
        library.loadIndex();
        Catalog catalog = new Catalog(library, new Covers());
        assertEquals(List.of("Мой путь"), Songs.titles(Json.object(Json.parse(catalog.answer("/api/search?q=мой"))).get("tracks")));
        assertEquals(List.of(), Songs.titles(Json.object(Json.parse(catalog.answer("/api/search?q=мои"))).get("tracks")));
        library.scan();
        byte[] head = Files.readAllBytes(home.resolve("index.bin"));
        assertEquals(9, ByteBuffer.wrap(head).order(ByteOrder.LITTLE_ENDIAN).getInt(4));
        IndexFile.Content now = IndexFile.load(home.resolve("index.bin"));
        assertFalse(now.old);
        assertEquals(1_600_000_000L, now.entries.get(0).added);
    }

    @Test
    void genreAndAddedSurviveTheIndex() throws Exception {
        Entry e = Songs.entry("/m/a.flac", "T", "A", "B", 0, 1);
        e.genre = "Synthpop";
        e.added = 1_765_000_000L;
        IndexFile.save(dir.resolve("index.bin"), List.of(e), List.of());
        Entry read = IndexFile.load(dir.resolve("index.bin")).entries.get(0);
        assertEquals("Synthpop", read.genre);
        assertEquals(1_765_000_000L, read.added);
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(value = {
        "--folders=[\"/a\",\"/b/\"] /h|/a,/b",
        "--folders=[] /h|''",
        "--folders=nonsense /h|''",
        "--folders=[\"relative\"] /h|''",
        "/h|''",
        "--folders=[\"/a\"]|''",
    }, delimiter = '|')
    void foldersOnTheCommandLine(String args, String folders) {
        List<Path> expected = folders.isEmpty() ? List.of() : java.util.Arrays.stream(folders.split(",")).map(Path::of).toList();
        assertEquals(expected, Module.folders(args.split(" ")));
    }

    @Test
    void theEnvironmentWinsThenTheHostsFoldersThenTheUsersMusicFolder() {
        Map<String, String> env = new HashMap<>();
        env.put("HOME", dir.toString());
        List<Path> chosen = List.of(Path.of("/chosen"));
        env.put("LUMI_MUSIC_DIRS", "/env");
        assertEquals(List.of(Path.of("/env")), Library.defaultRoots(env, chosen));
        assertTrue(Library.fromEnv(env));
        env.put("LUMI_MUSIC_DIRS", "  ");
        assertEquals(chosen, Library.defaultRoots(env, chosen));
        assertFalse(Library.fromEnv(env));
        env.remove("LUMI_MUSIC_DIRS");
        assertEquals(chosen, Library.defaultRoots(env, chosen));
        assertEquals(List.of(dir.resolve("Music")), Library.defaultRoots(env, List.of()));
    }
}
