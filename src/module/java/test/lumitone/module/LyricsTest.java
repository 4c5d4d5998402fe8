package lumitone.module;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

class LyricsTest {
    @Test
    void syncedLyricsKeepTheirStampsAndPlainLosesThem() {
        String lrc = "[ar:Someone]\n[ti:Song]\n[offset:+500]\n[00:12.30]First line\n[00:05.00][01:00.5]Chorus\n\n[00:20.000]Last";
        Map<String, Object> out = Lyrics.parse(lrc);
        assertEquals("[00:12.30]First line\n[00:05.00][01:00.5]Chorus\n[00:20.000]Last", out.get("synced"));
        assertEquals("Chorus\nFirst line\nLast\nChorus", out.get("plain"), "in time order");
        List<Object> lines = Json.array(out.get("lines"));
        assertEquals(4, lines.size());
        assertEquals(Json.obj("time", 4.5, "text", "Chorus"), lines.get(0), "offset applied: +500 ms is earlier");
        assertEquals(Json.obj("time", 60.0, "text", "Chorus"), lines.get(3));
    }

    @Test
    void plainLyricsHaveNoSyncedText() {
        Map<String, Object> out = Lyrics.parse("Just words\r\nand more\n");
        assertEquals("Just words\nand more", out.get("plain"));
        assertEquals("", out.get("synced"));
        assertEquals(List.of(), out.get("lines"));
        assertEquals("", Lyrics.parse("").get("plain"));
    }

    @Test
    void legacyCyrillicFilesAreDecoded() {
        String text = "[00:01.00]Привет";
        assertEquals(text, Lyrics.decode(text.getBytes(Charset.forName("windows-1251"))));
        assertEquals(text, Lyrics.decode(("\uFEFF" + text).getBytes(StandardCharsets.UTF_8)));
    }

    @Test
    void answerPrefersTheSidecarAndFallsBackToMatching(@TempDir Path dir) throws Exception {
        Path audio = dir.resolve("song.mp3");
        Files.write(audio, new byte[0]);
        Files.writeString(dir.resolve("song.lrc"), "[00:01.00]From the file");
        Entry e = Songs.entry(audio.toString(), "Song", "Singer", "", 0, 100);
        Snapshot s = Songs.snapshot(e);
        Map<String, Object> byId = Lyrics.answer(s, Map.of("id", e.id));
        assertEquals("From the file", byId.get("plain"));
        assertEquals(e.id, byId.get("trackId"));
        // A track from elsewhere finds the same song by title, artist and duration.
        Map<String, Object> byName = Lyrics.answer(s, Map.of("id", "ym:123", "title", "Song", "artist", "Singer", "duration", "101"));
        assertEquals("From the file", byName.get("plain"));
        assertEquals("ym:123", byName.get("id"));
        Map<String, Object> none = Lyrics.answer(s, Map.of("id", "ym:9", "title", "Other"));
        assertEquals("", none.get("plain"));
        assertEquals("", none.get("trackId"));
    }
}
