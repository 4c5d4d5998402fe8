package lumitone.module;

import java.util.ArrayList;
import java.util.Collections;
import java.util.Comparator;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/** One immutable state of the library; a rescan builds a new one and swaps it in. */
public final class Snapshot {
    public final List<Entry> entries;
    public final List<String> playlists;
    public final Map<String, Entry> byId;
    public final Map<String, List<Entry>> byArtist = new HashMap<>();
    public final Map<String, List<Entry>> byAlbum;

    /** Library order: album artist, newest album first, disc, track, title. */
    static final Comparator<Entry> ORDER = new Comparator<Entry>() {
        @Override
        public int compare(Entry a, Entry b) {
            int c = a.sortArtist.compareTo(b.sortArtist);
            if (c == 0) c = Integer.compare(b.year, a.year);
            if (c == 0) c = a.albumKey.compareTo(b.albumKey);
            if (c == 0) c = Integer.compare(a.disc, b.disc);
            if (c == 0) c = Integer.compare(a.track, b.track);
            if (c == 0) c = a.titleKey.compareTo(b.titleKey);
            if (c == 0) c = a.path.compareTo(b.path);
            return c;
        }
    };

    public Snapshot(List<Entry> list, List<String> playlists) {
        List<Entry> sorted = new ArrayList<>(list);
        sorted.sort(ORDER);
        this.entries = Collections.unmodifiableList(sorted);
        this.playlists = Collections.unmodifiableList(new ArrayList<>(playlists));
        // Sized up front: growing a map of a large library step by step rehashes it a dozen times.
        byId = new HashMap<>(sorted.size() * 4 / 3 + 16);
        byAlbum = new HashMap<>(sorted.size() / 2 + 16);
        for (Entry e : sorted) add(e);
    }

    // A method of its own: the JIT compiles it long before it would the loop's body.
    private void add(Entry e) {
        byId.put(e.id, e);
        byArtist.computeIfAbsent(e.artistId, k -> new ArrayList<>()).add(e);
        // Each artist of a shared credit finds the track too.
        for (String id : e.credits) byArtist.computeIfAbsent(id, k -> new ArrayList<>()).add(e);
        byAlbum.computeIfAbsent(e.albumId, k -> new ArrayList<>()).add(e);
    }

    // Made on first use: a warm start need not wait for maps that only rescans and matching read.
    private volatile Map<String, Entry> byPath;
    private volatile Map<String, List<Entry>> byTitle;

    /** Absolute path to entry. */
    public Map<String, Entry> byPath() {
        Map<String, Entry> m = byPath;
        if (m == null) {
            m = new HashMap<>(entries.size() * 4 / 3 + 16);
            for (Entry e : entries) m.put(e.path, e);
            byPath = m;
        }
        return m;
    }

    /** Folded bare title to entries, for matching tracks from elsewhere. */
    public Map<String, List<Entry>> byTitle() {
        Map<String, List<Entry>> m = byTitle;
        if (m == null) {
            m = new HashMap<>(entries.size() * 4 / 3 + 16);
            for (Entry e : entries) m.computeIfAbsent(e.bareTitle, k -> new ArrayList<>(1)).add(e);
            byTitle = m;
        }
        return m;
    }

    private volatile SearchIndex index;

    /** The search index if it is made already, else null (searches then scan every key). */
    SearchIndex indexIfReady() { return index; }

    /** The search index, made on first use. */
    SearchIndex index() {
        SearchIndex w = index;
        if (w == null) {
            synchronized (this) {
                if (index == null) index = new SearchIndex(entries);
                w = index;
            }
        }
        return w;
    }

    private volatile Views views;

    /** The library views' orders and groups, made on first use. */
    Views views() {
        Views v = views;
        if (v == null) {
            synchronized (this) {
                if (views == null) views = new Views(this);
                v = views;
            }
        }
        return v;
    }

    public static Snapshot empty() { return new Snapshot(List.of(), List.of()); }

    /** Albums of the library: album id to its tracks, in library order. */
    public Map<String, List<Entry>> albums() {
        Map<String, List<Entry>> out = new LinkedHashMap<>();
        for (Entry e : entries) if (!e.album.isEmpty()) out.computeIfAbsent(e.albumId(), k -> new ArrayList<>()).add(e);
        return out;
    }
}
