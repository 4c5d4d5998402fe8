package lumitone.module;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;

import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

class CatalogTest {
    @TempDir
    Path home;
    Catalog catalog;
    Snapshot snapshot;

    final Entry yesterday = Songs.entry("/m/beatles/help/yesterday.mp3", "Yesterday", "The Beatles", "Help!", 1965, 125);
    final Entry help = Songs.entry("/m/beatles/help/help.mp3", "Help!", "The Beatles", "Help!", 1965, 139);
    final Entry abbey = Songs.entry("/m/beatles/abbey/come.mp3", "Come Together", "The Beatles", "Abbey Road", 1969, 259);
    final Entry elka = Songs.entry("/m/ru/elka.flac", "В лесу родилась ёлочка", "Хор", "Новый год", 1990, 100);
    final Entry cafe = Songs.entry("/m/fr/cafe.mp3", "Café del Mar", "Energy 52", "", 0, 400);
    final Entry duet = Songs.entry("/m/duet.mp3", "Shallow", "Lady Gaga & Bradley Cooper", "A Star Is Born", 2018, 216);
    final Entry yesterdays = Songs.entry("/m/other/yesterdays.mp3", "Yesterdays Gone", "Someone", "Later", 2001, 200);

    @BeforeEach
    void library() {
        Library library = new Library(home, List.of());
        snapshot = Songs.snapshot(yesterday, help, abbey, elka, cafe, duet, yesterdays);
        library.use(snapshot);
        catalog = new Catalog(library, new Covers());
    }

    Map<String, Object> api(String path) throws Exception {
        return Json.object(Json.parse(catalog.answer(path)));
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', value = {
        // query | titles found, best first
        "yesterday | Yesterday;Yesterdays Gone",
        "YESTERDAY | Yesterday;Yesterdays Gone",
        "елочка | В лесу родилась ёлочка",
        "%D1%91%D0%BB%D0%BE%D1%87%D0%BA%D0%B0 | В лесу родилась ёлочка",
        "cafe | Café del Mar",
        "beatles help | Help!;Yesterday",
        "abbey+road | Come Together",
        "bradley | Shallow",
        "nothing-like-this | ",
    })
    void searchFoldsCaseMarksAndWordsAcrossFields(String query, String expected) throws Exception {
        List<String> want = expected == null ? List.of() : List.of(expected.split(";"));
        assertEquals(want, Songs.titles(api("/api/search?q=" + query).get("tracks")), "scanning every key");
        snapshot.index();
        assertEquals(want, Songs.titles(api("/api/search?q=" + query).get("tracks")), "through the word index");
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', value = {
        // query | titles found, best first | total
        "yest | Yesterdays Gone;Yesterday | 2",
        "bea hel | Help!;Yesterday | 2",
        "ёлоч | В лесу родилась ёлочка | 1",
        "gaga coo | Shallow | 1",
        "come tog | Come Together | 1",
        // No word starts with it: looked for inside words.
        "ter | Yesterdays Gone;Yesterday | 2",
        "atles | Come Together;Help!;Yesterday | 3",
        // One word matches, the other nowhere: nothing.
        "beatles zzz | | 0",
    })
    void searchFindsWordsByTheirStartElseInsideThem(String query, String expected, int total) throws Exception {
        List<String> want = expected == null ? List.of() : List.of(expected.split(";"));
        for (boolean indexed : new boolean[] {false, true}) {
            if (indexed) snapshot.index();
            Map<String, Object> reply = api("/api/search?q=" + query.replace(' ', '+'));
            assertEquals(want, Songs.titles(reply.get("tracks")), indexed ? "through the word index" : "scanning every key");
            assertEquals((double) total, reply.get("total"));
        }
    }

    @Test
    void manyMatchesAreCappedAndTheBestComeFirst() throws Exception {
        List<Entry> many = new ArrayList<>();
        // Library order is by artist: the exact title and the title starting with the
        // query come last in it, and must still lead the result.
        for (int i = 0; i < 300; i++) many.add(Songs.entry("/m/a/" + i + ".mp3", "Blue song " + i, "Aaa " + i, "", 0, 1));
        many.add(Songs.entry("/m/z/exact.mp3", "Song", "Zed", "", 0, 1));
        many.add(Songs.entry("/m/z/starts.mp3", "Songbird", "Zed", "", 0, 1));
        many.add(Songs.entry("/m/z/artist.mp3", "Other", "Song Lover", "", 0, 1));
        Library library = new Library(home, List.of());
        Snapshot s = new Snapshot(many, List.of());
        library.use(s);
        Catalog c = new Catalog(library, new Covers());
        for (boolean indexed : new boolean[] {false, true}) {
            if (indexed) s.index();
            Map<String, Object> reply = Json.object(Json.parse(c.answer("/api/search?q=song&limit=5")));
            assertEquals(List.of("Song", "Songbird", "Blue song 0", "Blue song 1", "Blue song 10"), Songs.titles(reply.get("tracks")));
            assertEquals(303.0, reply.get("total"));
            List<Object> artists = Json.array(reply.get("artists"));
            assertEquals(List.of("Song Lover"), artists.stream().map(a -> Json.text(Json.object(a).get("name"))).toList());
        }
    }

    @Test
    void searchListsArtistsAndAlbums() throws Exception {
        Map<String, Object> reply = api("/api/search?q=beatles");
        assertEquals(3, Json.array(reply.get("tracks")).size());
        List<Object> artists = Json.array(reply.get("artists"));
        assertEquals(1, artists.size());
        Map<String, Object> artist = Json.object(artists.get(0));
        assertEquals("The Beatles", artist.get("name"));
        assertEquals(3.0, artist.get("tracks"));
        List<Object> albums = Json.array(reply.get("albums"));
        assertEquals(2, albums.size());
        Map<String, Object> track = Json.object(Json.array(reply.get("tracks")).get(0));
        for (String key : List.of("id", "title", "artist", "album", "duration", "cover")) assertTrue(track.containsKey(key), key);
        assertTrue(Text.isTrackId(Json.text(track.get("id"))));
    }

    @Test
    void artistPagesAndTheirTracks() throws Exception {
        String id = Catalog.artistId("The Beatles");
        Map<String, Object> page = api("/api/artists/" + id);
        assertEquals("The Beatles", page.get("name"));
        assertEquals(3, Json.array(page.get("tracks")).size());
        List<Object> albums = Json.array(page.get("albums"));
        assertEquals("Abbey Road", Json.object(albums.get(0)).get("title"), "newest album first");

        assertEquals(3, Json.array(api("/api/artist/tracks?id=" + id).get("tracks")).size());
        assertEquals(3, Json.array(api("/api/artist/tracks?name=the%20beatles").get("tracks")).size());

        // Each name of a shared credit has a page of its own.
        Map<String, Object> bradley = api("/api/artists/" + Catalog.artistId("Bradley Cooper"));
        assertEquals("Bradley Cooper", bradley.get("name"));
        assertEquals(List.of("Shallow"), Songs.titles(bradley.get("tracks")));

        assertThrows(Catalog.Refusal.class, () -> api("/api/artists/arNOPE"));
    }

    @Test
    void releasesNewestFirstAndOneAlbum() throws Exception {
        List<Object> albums = Json.array(api("/api/releases").get("albums"));
        List<String> titles = albums.stream().map(a -> Json.text(Json.object(a).get("title"))).toList();
        assertEquals(List.of("A Star Is Born", "Later", "Новый год", "Abbey Road", "Help!"), titles);
        assertEquals(2, Json.array(api("/api/releases?limit=2").get("albums")).size());
        assertEquals(List.of("Later"), Json.array(api("/api/releases?limit=1&offset=1").get("albums")).stream()
                .map(a -> Json.text(Json.object(a).get("title"))).toList());

        String help = Json.text(Json.object(albums.get(4)).get("id"));
        Map<String, Object> album = api("/api/releases?id=" + help);
        assertEquals(List.of("Help!", "Yesterday"), Songs.titles(album.get("tracks")));
    }

    @Test
    void relatedStartsWithTheSameAlbumAndNeverTheTrackItself() throws Exception {
        Map<String, Object> reply = api("/api/related?id=" + yesterday.id);
        assertEquals(List.of("Help!", "Come Together"), Songs.titles(reply.get("tracks")));
        assertEquals(List.of(), Json.array(api("/api/related?id=lc:unknown").get("tracks")));
    }

    @Test
    void prepareKnowsOnlyIndexedTracks() throws Exception {
        Map<String, Object> reply = api("/api/prepare/" + cafe.id);
        assertEquals(cafe.id, reply.get("id"));
        assertEquals(false, reply.get("ready"), "the file is not on disk");
        assertThrows(Catalog.Refusal.class, () -> api("/api/prepare/lc:nope"));
        assertThrows(Catalog.Refusal.class, () -> api("/api/nothing"));
    }
}
