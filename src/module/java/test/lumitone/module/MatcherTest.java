package lumitone.module;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.util.List;
import java.util.Map;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

class MatcherTest {
    final Entry original = Songs.entry("/m/q/bohemian.mp3", "Bohemian Rhapsody", "Queen", "A Night at the Opera", 1975, 355);
    final Entry live = Songs.entry("/m/q/bohemian-live.mp3", "Bohemian Rhapsody (Live)", "Queen", "Live Killers", 1979, 290);
    final Entry cover = Songs.entry("/m/x/bohemian.mp3", "Bohemian Rhapsody", "Panic! At The Disco", "Suicide Squad", 2016, 363);
    final Entry russian = Songs.entry("/m/k/ёж.mp3", "Ёжик в тумане", "Кино & Друзья", "", 0, 200);
    final Snapshot library = Songs.snapshot(original, live, cover, russian);

    @ParameterizedTest(name = "{0} / {1} / {2}")
    @CsvSource(delimiter = '|', value = {
        // title | artist | duration | expected path (empty: no match)
        "Bohemian Rhapsody | Queen | 355 | /m/q/bohemian.mp3",
        "bohemian rhapsody | QUEEN | 354 | /m/q/bohemian.mp3",
        "Bohemian Rhapsody - Remastered 2011 | Queen | 356 | /m/q/bohemian.mp3",
        "Bohemian Rhapsody [2011 Remaster] | Queen | 0 | /m/q/bohemian.mp3",
        "Bohemian Rhapsody | Queen | 291 | /m/q/bohemian-live.mp3",
        "Bohemian Rhapsody | Queen | 320 | ",
        "Bohemian Rhapsody | Panic! At The Disco | 362 | /m/x/bohemian.mp3",
        "Bohemian Rhapsody | Someone Else | 355 | ",
        "Ежик в тумане | Кино | 201 | /m/k/ёж.mp3",
        "Ежик в тумане | Друзья feat. Кто-то | 0 | /m/k/ёж.mp3",
        "Другая песня | Кино | 200 | ",
        " | Queen | 355 | ",
    })
    void bestMatchByTitleArtistAndDuration(String title, String artist, double duration, String expected) {
        Entry e = Matcher.best(library, title == null ? "" : title, artist == null ? "" : artist, duration, false);
        assertEquals(expected, e == null ? null : e.path);
    }

    @Test
    void importMatchAnswersEachTrackInOrder() throws Exception {
        String body = "{\"tracks\":[{\"title\":\"Bohemian Rhapsody\",\"artist\":\"Queen\",\"duration\":355},"
                + "{\"title\":\"Unknown\",\"artist\":\"Nobody\",\"duration\":100},"
                + "{\"title\":\"Ёжик в тумане\",\"artists\":[{\"name\":\"Кино\"}],\"durationMs\":200500},"
                + "{\"title\":\"Bohemian Rhapsody\",\"artists\":[\"Panic! At The Disco\"]}, 7]}";
        Map<String, Object> reply = Json.object(Json.parse(Matcher.importMatch(library, body)));
        assertEquals(java.util.Arrays.asList("Bohemian Rhapsody", null, "Ёжик в тумане", "Bohemian Rhapsody", null),
                Songs.titles(reply.get("tracks")));
        assertEquals(3.0, reply.get("matched"));
        assertEquals(5.0, reply.get("total"));
        assertEquals(cover.id, Json.object(Json.array(reply.get("tracks")).get(3)).get("id"));

        // A bare array is taken too; an empty body matches nothing; broken JSON is refused.
        assertEquals(List.of("Bohemian Rhapsody"), Songs.titles(Json.object(Json.parse(
                Matcher.importMatch(library, "[{\"title\":\"Bohemian Rhapsody\",\"artist\":\"Queen\"}]"))).get("tracks")));
        assertEquals(List.of(), Json.array(Json.object(Json.parse(Matcher.importMatch(library, "{}"))).get("tracks")));
        assertThrows(Catalog.Refusal.class, () -> Matcher.importMatch(library, "{\"tracks\":["));
    }
}
