package lumitone.module;

import java.util.ArrayList;
import java.util.List;

/** Library entries made in code, for tests that need no audio files. */
final class Songs {
    private Songs() {}

    static Entry entry(String path, String title, String artist, String album, int year, double duration) {
        Entry e = new Entry();
        e.path = path;
        e.rel = path.startsWith("/") ? path.substring(1) : path;
        e.id = "lc:" + Text.hash(e.rel, 16);
        e.format = path.endsWith(".flac") ? "flac" : "mp3";
        e.title = title;
        e.artist = artist;
        e.album = album;
        e.year = year;
        e.duration = duration;
        e.keys();
        return e;
    }

    static Snapshot snapshot(Entry... entries) { return new Snapshot(List.of(entries), List.of()); }

    static List<String> titles(Object tracks) {
        List<String> out = new ArrayList<>();
        for (Object t : Json.array(tracks)) out.add(t == null ? null : Json.text(Json.object(t).get("title")));
        return out;
    }
}
