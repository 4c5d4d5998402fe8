package lumitone.module;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

class PlaylistsTest {
    @TempDir
    Path music;

    @Test
    void playlistsOfEveryFormatResolveToLibraryTracks() throws Exception {
        Entry a = Songs.entry(music.resolve("Artist/Album/01 First.mp3").toString(), "First", "Artist", "Album", 2000, 100);
        Entry b = Songs.entry(music.resolve("Artist/Album/02 Second Song.flac").toString(), "Second Song", "Artist", "Album", 2000, 200);
        Entry c = Songs.entry(music.resolve("Other/Третья.mp3").toString(), "Третья", "Другой", "", 0, 150);
        Files.createDirectories(music.resolve("lists"));
        Files.createDirectories(music.resolve("Artist"));
        Files.writeString(music.resolve("lists/mix.m3u8"), "#EXTM3U\n#PLAYLIST:Моя подборка\n"
                + "#EXTINF:100,Artist - First\n../Artist/Album/01 First.mp3\n"
                + "#EXTINF:200,Artist - Second Song\n" + music.resolve("Artist/Album/02 Second Song.flac") + "\n"
                + "#EXTINF:150,Другой - Третья\nmoved/away.mp3\n"
                + "http://radio.example/stream\n"
                + "missing.mp3\n");
        Files.writeString(music.resolve("Artist/list.pls"), "[playlist]\nFile1=Album\\02 Second Song.flac\nTitle1=x\n"
                + "File2=file://" + music.resolve("Other/Третья.mp3").toString().replace(" ", "%20") + "\nNumberOfEntries=2\n");
        Files.writeString(music.resolve("fav.xspf"), "<?xml version=\"1.0\"?><playlist version=\"1\" xmlns=\"http://xspf.org/ns/0/\">"
                + "<title>Favourites &amp; more</title><trackList>"
                + "<track><location>file://" + music.resolve("Artist/Album/01%20First.mp3") + "</location></track>"
                + "<track><location>nowhere.mp3</location><title>Second Song</title><creator>Artist</creator><duration>199000</duration></track>"
                + "</trackList></playlist>");
        List<String> files = List.of(music.resolve("lists/mix.m3u8").toString(), music.resolve("Artist/list.pls").toString(),
                music.resolve("fav.xspf").toString());
        Snapshot s = new Snapshot(List.of(a, b, c), files);
        List<Object> lists = Json.array(Playlists.list(s).get("playlists"));
        assertEquals(3, lists.size());

        Map<String, Object> m3u = Json.object(lists.get(0));
        assertEquals("Моя подборка", m3u.get("name"));
        assertEquals("m3u8", m3u.get("format"));
        // The third entry's file moved, but its #EXTINF names a library track.
        assertEquals(List.of("First", "Second Song", "Третья"), Songs.titles(m3u.get("tracks")));
        assertEquals(5.0, Json.number(m3u.get("total")));
        assertEquals(2.0, Json.number(m3u.get("missing")));

        Map<String, Object> pls = Json.object(lists.get(1));
        assertEquals("list", pls.get("name"));
        assertEquals(List.of("Second Song", "Третья"), Songs.titles(pls.get("tracks")));

        Map<String, Object> xspf = Json.object(lists.get(2));
        assertEquals("Favourites & more", xspf.get("name"));
        assertEquals(List.of("First", "Second Song"), Songs.titles(xspf.get("tracks")));
    }
}
