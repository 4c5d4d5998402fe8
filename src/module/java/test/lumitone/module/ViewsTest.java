package lumitone.module;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;

import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The library views: sorting, paging and filters of each, over a small library made in code. */
class ViewsTest {
    @TempDir
    Path home;
    Catalog catalog;
    Entry zeta, yellow, moi, alone;

    static Entry entry(String path, String title, String artist, String album, int year, double duration, String genre,
            long added, int track) {
        Entry e = Songs.entry(path, title, artist, album, year, duration);
        e.genre = genre;
        e.added = added;
        e.track = track;
        return e;
    }

    @BeforeEach
    void library() throws Exception {
        zeta = entry("/m/A/Alpha/01.mp3", "Zeta", "Abba", "Alpha", 1979, 200, "Pop", 100, 1);
        yellow = entry("/m/A/Alpha/02.mp3", "Yellow", "Abba", "Alpha", 1979, 100, "Pop", 300, 2);
        moi = entry("/m/B/Beta.mp3", "Мой путь", "Бах feat. Abba", "Beta", 2001, 300, "Classical", 200, 0);
        alone = entry("/m/loose.mp3", "Alone", "Cher", "", 0, 50, "", 400, 0);
        Library library = new Library(home, List.of(Path.of("/m")));
        library.use(Songs.snapshot(zeta, yellow, moi, alone));
        library.plays.played(zeta.id, 1000);
        library.plays.played(moi.id, 2000);
        library.plays.played(moi.id, 3000);
        catalog = new Catalog(library, new Covers());
    }

    Map<String, Object> get(String path) throws Exception { return Json.object(Json.parse(catalog.answer(path))); }

    static List<String> names(Object list, String key) {
        List<String> out = new ArrayList<>();
        for (Object o : Json.array(list)) out.add(Json.text(Json.object(o).get(key)));
        return out;
    }

    @ParameterizedTest(name = "[{index}] {0}")
    @CsvSource(value = {
        "''|Zeta,Yellow,Alone,Мой путь",
        "sort=artist&order=desc|Мой путь,Alone,Yellow,Zeta",
        "sort=title|Alone,Yellow,Zeta,Мой путь",
        "sort=title&order=desc|Мой путь,Zeta,Yellow,Alone",
        "sort=album|Alone,Zeta,Yellow,Мой путь",
        "sort=year|Alone,Zeta,Yellow,Мой путь",
        "sort=duration|Alone,Yellow,Zeta,Мой путь",
        "sort=added&order=desc|Alone,Yellow,Мой путь,Zeta",
        "sort=plays&order=desc|Мой путь,Zeta,Alone,Yellow",
        "q=abba|Zeta,Yellow,Мой путь",
        "q=мой|Мой путь",
        "q=мои|''",
        "q=ye&sort=title|Yellow",
        "genre=Pop|Zeta,Yellow",
        "genre=|Alone",
        "folder=/m/A/Alpha|Zeta,Yellow",
        "folder=/m|Alone",
        "folder=/m/A|''",
        "limit=2&offset=1|Yellow,Alone",
        "offset=9|''",
    }, delimiter = '|')
    void tracks(String query, String titles) throws Exception {
        Map<String, Object> reply = get("/api/library/tracks?" + query);
        List<String> expected = titles.isEmpty() ? List.of() : List.of(titles.split(","));
        assertEquals(expected, Songs.titles(reply.get("tracks")));
    }

    @Test
    void trackFiltersByIdsTotalsAndTheNewFields() throws Exception {
        String abba = Catalog.artistId("Abba");
        // A shared credit counts for each of its artists.
        assertEquals(List.of("Zeta", "Yellow", "Мой путь"), Songs.titles(get("/api/library/tracks?artist=" + abba).get("tracks")));
        String alpha = Catalog.albumId("Abba", "Alpha");
        assertEquals(List.of("Zeta", "Yellow"), Songs.titles(get("/api/library/tracks?album=" + alpha).get("tracks")));
        Map<String, Object> page = get("/api/library/tracks?limit=1&offset=2");
        assertEquals(4.0, page.get("total"));
        assertEquals(2.0, page.get("offset"));
        Map<String, Object> track = Json.object(Json.array(get("/api/library/tracks?q=мой").get("tracks")).get(0));
        assertEquals("Classical", track.get("genre"));
        assertEquals(200.0, track.get("added"));
        assertEquals(2.0, track.get("plays"));
        assertEquals(3000.0, track.get("played"));
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(value = {
        "/api/library/artists|artists|name|Abba,Cher,Бах,Бах feat. Abba",
        "/api/library/artists?sort=name&order=desc|artists|name|Бах feat. Abba,Бах,Cher,Abba",
        "/api/library/artists?sort=tracks&order=desc|artists|name|Abba,Бах feat. Abba,Бах,Cher",
        "/api/library/artists?sort=added&order=desc|artists|name|Cher,Abba,Бах feat. Abba,Бах",
        "/api/library/artists?q=бах|artists|name|Бах,Бах feat. Abba",
        "/api/library/artists?limit=1&offset=1|artists|name|Cher",
        "/api/library/albums|albums|title|Alpha,Beta",
        "/api/library/albums?sort=year&order=desc|albums|title|Beta,Alpha",
        "/api/library/albums?sort=title&order=desc|albums|title|Beta,Alpha",
        "/api/library/albums?sort=added&order=desc|albums|title|Alpha,Beta",
        "/api/library/albums?genre=Classical|albums|title|Beta",
        "/api/library/albums?q=бах|albums|title|Beta",
        "/api/library/genres|genres|name|Classical,Pop,''",
        "/api/library/genres?order=desc|genres|name|'',Pop,Classical",
        "/api/library/genres?q=po|genres|name|Pop",
    }, delimiter = '|')
    void groups(String path, String key, String field, String names) throws Exception {
        Map<String, Object> reply = get(path);
        List<String> expected = new ArrayList<>();
        for (String n : names.split(",", -1)) expected.add(n.equals("''") ? "" : n);
        assertEquals(expected, names(reply.get(key), field));
    }

    @Test
    void groupObjects() throws Exception {
        Map<String, Object> abba = Json.object(Json.array(get("/api/library/artists?q=abba&limit=1").get("artists")).get(0));
        assertEquals(Catalog.artistId("Abba"), abba.get("id"));
        assertEquals(3.0, abba.get("tracks"));
        assertEquals(2.0, abba.get("albums"));
        assertEquals(4.0, get("/api/library/artists").get("total"));
        assertEquals(List.of("Alpha", "Beta"),
                names(get("/api/library/albums?artist=" + Catalog.artistId("Abba")).get("albums"), "title"));
        Map<String, Object> alpha = Json.object(Json.array(get("/api/library/albums?q=alpha").get("albums")).get(0));
        assertEquals("Pop", alpha.get("genre"));
        assertEquals(2.0, alpha.get("tracks"));
        assertEquals(300.0, alpha.get("duration"));
        List<Object> genres = Json.array(get("/api/library/genres").get("genres"));
        assertEquals(List.of(1.0, 2.0, 1.0), List.of(Json.object(genres.get(0)).get("tracks"),
                Json.object(genres.get(1)).get("tracks"), Json.object(genres.get(2)).get("tracks")));
        assertEquals(0.0, Json.object(genres.get(2)).get("albums"), "no album tag, no album");
    }

    @Test
    void pagesWriteTracksAsTheTrackObjectDoes() {
        Entry odd = entry("/m/q.flac", "Quote \" back\\slash\nline \u2028 \u0001", "Ж", "", 0, 1.23456, "x", -1, 0);
        odd.hasCover = true;
        odd.hasLyrics = true;
        odd.albumArtist = "AA";
        for (Entry e : List.of(zeta, moi, alone, odd)) assertEquals(Json.write(e.json()), e.raw().toString(), e.title);
    }

    @Test
    void folders() throws Exception {
        Map<String, Object> top = get("/api/library/folders");
        assertEquals("", top.get("path"));
        assertEquals(List.of("/m"), names(top.get("folders"), "path"));
        assertEquals(4.0, Json.object(Json.array(top.get("folders")).get(0)).get("tracks"));

        Map<String, Object> m = get("/api/library/folders?path=/m");
        assertEquals("", m.get("parent"));
        assertEquals(List.of("A", "B"), names(m.get("folders"), "name"));
        assertEquals(List.of(2.0, 1.0), List.of(Json.object(Json.array(m.get("folders")).get(0)).get("tracks"),
                Json.object(Json.array(m.get("folders")).get(1)).get("tracks")));
        assertEquals(List.of("Alone"), Songs.titles(m.get("tracks")));

        Map<String, Object> a = get("/api/library/folders?path=" + "/m/A/");
        assertEquals("/m/A", a.get("path"));
        assertEquals("/m", a.get("parent"));
        assertEquals(List.of("/m/A/Alpha"), names(a.get("folders"), "path"));
        assertEquals(List.of(), Songs.titles(a.get("tracks")));
        assertEquals(List.of("Zeta", "Yellow"), Songs.titles(get("/api/library/folders?path=/m/A/Alpha").get("tracks")));

        for (String outside : List.of("/elsewhere", "/m/../etc", "relative", "/mm")) {
            Catalog.Refusal r = assertThrows(Catalog.Refusal.class, () -> catalog.answer("/api/library/folders?path=" + outside));
            assertEquals("Папка не найдена", r.getMessage(), outside);
        }
    }

    @Test
    void recent() throws Exception {
        assertEquals(List.of("Alone", "Yellow"), Songs.titles(get("/api/library/recent?kind=added&limit=2").get("tracks")));
        assertEquals(List.of("Мой путь", "Zeta"), Songs.titles(get("/api/library/recent?kind=played").get("tracks")));
    }

    @ParameterizedTest
    @CsvSource({
        "/api/library/tracks?sort=color",
        "/api/library/tracks?order=sideways",
        "/api/library/artists?sort=title",
        "/api/library/albums?sort=tracks",
        "/api/library/recent?kind=liked",
        "/api/library/unknown",
    })
    void badRequestsAreRefused(String path) {
        Catalog.Refusal r = assertThrows(Catalog.Refusal.class, () -> catalog.answer(path));
        assertEquals("Неверный запрос", r.getMessage());
    }
    /**
     * A warm start serves the library from the saved index alone: every view, sort,
     * search and artist or album page answers as the state it was saved from did.
     */
    @Test
    void aWarmStartAnswersAsTheStateItWasSavedFrom() throws Exception {
        Snapshot saved = Songs.snapshot(zeta, yellow, moi, alone);
        IndexFile.save(home.resolve("index.bin"), saved.entries, saved.playlists);
        Library warm = new Library(home, List.of(Path.of("/m")));
        warm.loadIndex();
        Catalog warmCatalog = new Catalog(warm, new Covers());
        List<String> paths = new ArrayList<>();
        for (String sort : Views.TRACK_SORTS) {
            paths.add("/api/library/tracks?sort=" + sort);
            paths.add("/api/library/tracks?sort=" + sort + "&order=desc&limit=2&offset=1");
        }
        for (String sort : List.of("name", "tracks", "added")) paths.add("/api/library/artists?sort=" + sort + "&order=desc");
        for (String sort : List.of("artist", "title", "year", "added")) paths.add("/api/library/albums?sort=" + sort);
        paths.addAll(List.of("/api/library/genres", "/api/library/folders", "/api/library/folders?path=/m/A/Alpha",
                "/api/library/recent?kind=added", "/api/library/recent?kind=played", "/api/library/tracks?q=abba",
                "/api/library/tracks?folder=/m/A/Alpha", "/api/search?q=abba", "/api/search?q=%D0%BC%D0%BE%D0%B9",
                "/api/search?q=ell", "/api/search?q=zzz", "/api/artists/" + moi.artistId, "/api/releases?id=" + zeta.albumId,
                "/api/releases", "/api/prepare/" + alone.id));
        for (String path : paths) assertEquals(catalog.answer(path), warmCatalog.answer(path), path);
    }
}
