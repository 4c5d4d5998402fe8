package lumitone.module;

import java.net.URLDecoder;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/** The answers of the web-API paths that the host relays to the module. */
public final class Catalog {
    private final Library library;
    private final Covers covers;

    public Catalog(Library library, Covers covers) {
        this.library = library;
        this.covers = covers;
    }

    /** A failed request: the message reaches the user. */
    public static final class Refusal extends Exception {
        private static final long serialVersionUID = 1L;

        public Refusal(String message) { super(message); }
    }

    public static String artistId(String artist) { return "ar" + Text.hash(Text.fold(artist), 12); }

    public static String albumId(String artist, String album) { return "al" + Text.hash(Text.fold(artist) + "\n" + Text.fold(album), 12); }

    /** Answers one API path (with its query) as JSON text. */
    public String answer(String pathAndQuery) throws Refusal {
        int q = pathAndQuery.indexOf('?');
        String path = q < 0 ? pathAndQuery : pathAndQuery.substring(0, q);
        Map<String, String> query = query(q < 0 ? "" : pathAndQuery.substring(q + 1));
        Snapshot s = library.snapshot();
        Object reply;
        if (path.equals("/api/search")) reply = search(s, query);
        else if (path.equals("/api/related")) reply = related(s, query);
        else if (path.equals("/api/artist/tracks")) reply = artistTracks(s, query);
        else if (path.startsWith("/api/artists/")) reply = artist(s, decode(path.substring("/api/artists/".length())));
        else if (path.equals("/api/releases")) reply = releases(s, query);
        else if (path.equals("/api/cover")) reply = cover(s, query);
        else if (path.equals("/api/lyrics")) reply = Lyrics.answer(s, query);
        else if (path.equals("/api/import/list")) reply = Playlists.list(s);
        else if (path.startsWith("/api/prepare/")) reply = prepare(s, decode(path.substring("/api/prepare/".length())));
        else if (path.equals("/api/library/status")) reply = library.status();
        else if (path.startsWith("/api/library/")) reply = s.views().answer(path.substring("/api/library/".length()), query, library.roots());
        else throw new Refusal("Неверный запрос");
        return Json.write(reply);
    }

    /** The first value of each query key; "+" and "%20" both stand for a space. */
    public static Map<String, String> query(String query) {
        Map<String, String> out = new HashMap<>();
        for (String pair : query.split("&")) {
            if (pair.isEmpty()) continue;
            int eq = pair.indexOf('=');
            String key = decode(eq < 0 ? pair : pair.substring(0, eq));
            String value = eq < 0 ? "" : decode(pair.substring(eq + 1));
            out.putIfAbsent(key, value);
        }
        return out;
    }

    static String decode(String s) {
        try {
            return URLDecoder.decode(s, StandardCharsets.UTF_8);
        } catch (IllegalArgumentException e) {
            return s;  // a stray "%" stays as it is
        }
    }

    static int number(Map<String, String> query, String key, int fallback, int min, int max) {
        try {
            return Math.max(min, Math.min(max, Integer.parseInt(query.getOrDefault(key, "").trim())));
        } catch (NumberFormatException e) {
            return fallback;
        }
    }

    static List<Object> tracks(List<Entry> entries) {
        List<Object> out = new ArrayList<>(entries.size());
        for (Entry e : entries) out.add(e.json());
        return out;
    }

    // ---- search ----

    Map<String, Object> search(Snapshot s, Map<String, String> query) {
        String text = query.getOrDefault("q", query.getOrDefault("query", query.getOrDefault("text", "")));
        int limit = number(query, "limit", 50, 1, 500);
        String folded = Text.fold(text);
        String[] words = folded.isEmpty() ? new String[0] : folded.split(" ");
        List<Entry> entries = s.entries;
        List<Integer> ranked;
        int count = 0;
        boolean inside = false;
        SearchIndex index = s.indexIfReady();
        if (words.length == 0) {
            ranked = List.of();
        } else if (index != null) {
            SearchIndex.Ranked r = index.search(folded, words, Math.max(limit, 20));
            ranked = r.positions;
            count = r.total;
            inside = r.inside;
        } else {
            // Before the index is made: every entry scanned and scored, with the
            // index's rules (words at the start of words; else inside words).
            ranked = new ArrayList<>();
            count = scan(entries, folded, words, false, Math.max(limit, 20), ranked);
            if (count == 0) {
                inside = true;
                count = scan(entries, folded, words, true, Math.max(limit, 20), ranked);
            }
        }
        List<Entry> top = new ArrayList<>();
        Map<String, Entry> artists = new LinkedHashMap<>();
        Map<String, Entry> albums = new LinkedHashMap<>();
        for (int h : ranked) {
            if (top.size() >= limit && artists.size() >= 20 && albums.size() >= 20) break;
            Entry e = entries.get(h);
            if (top.size() < limit) top.add(e);
            if (artists.size() < 20 && !e.artist.isEmpty() && !artists.containsKey(e.artistId)
                    && matchesAll(words, inside, e.artistKey, "")) {
                artists.put(e.artistId, e);
            }
            if (albums.size() < 20 && !e.album.isEmpty() && !albums.containsKey(e.albumId)
                    && matchesAll(words, inside, e.albumKey, e.sortArtist)) {
                albums.put(e.albumId, e);
            }
        }
        List<Object> artistList = new ArrayList<>();
        for (Entry e : artists.values()) artistList.add(artistJson(s, e.artistId, e.artist));
        List<Object> albumList = new ArrayList<>();
        for (Entry e : albums.values()) albumList.add(albumJson(s.byAlbum.getOrDefault(e.albumId, List.of(e))));
        return Json.obj("query", text, "tracks", tracks(top), "artists", artistList, "albums", albumList, "total", count);
    }

    /**
     * Scans every entry: adds the matching positions, best first and at most
     * `cap` a rank, to `ranked`, and returns how many matched. Few distinct
     * scores, so the first hits of each, in library order, are all it needs.
     */
    static int scan(List<Entry> entries, String folded, String[] words, boolean inside, int cap, List<Integer> ranked) {
        int[] classes = {100, 80, 60, 50, 40, 20};
        List<List<Integer>> buckets = new ArrayList<>();
        for (int i = 0; i < classes.length; i++) buckets.add(new ArrayList<>());
        int count = 0;
        for (int i = 0; i < entries.size(); i++) {
            Entry e = entries.get(i);
            if (!matches(e, words, inside)) continue;
            count++;
            int sc = score(e, folded, words, inside);
            for (int c = 0; c < classes.length; c++) {
                if (classes[c] == sc) {
                    if (buckets.get(c).size() < cap) buckets.get(c).add(i);
                    break;
                }
            }
        }
        for (List<Integer> bucket : buckets) ranked.addAll(bucket);
        return count;
    }

    /** Every query word in one of the entry's searched texts: title, artist, album, album artist. */
    static boolean matches(Entry e, String[] words, boolean inside) {
        for (String w : words) {
            if (!has(e.titleKey, w, inside) && !has(e.artistKey, w, inside) && !has(e.albumKey, w, inside)
                    && !has(e.sortArtist, w, inside)) {
                return false;
            }
        }
        return true;
    }

    /** Every query word in `a` or in `b`. */
    static boolean matchesAll(String[] words, boolean inside, String a, String b) {
        for (String w : words) if (!has(a, w, inside) && !has(b, w, inside)) return false;
        return true;
    }

    /** Whether a folded text holds `word` at the start of one of its words (or, `inside`, anywhere). */
    static boolean has(String text, String word, boolean inside) {
        if (inside) return text.contains(word);
        for (int at = text.indexOf(word); at >= 0; at = text.indexOf(word, at + 1)) {
            if (at == 0 || text.charAt(at - 1) == ' ') return true;
        }
        return false;
    }

    static int score(Entry e, String folded, String[] words, boolean inside) {
        if (e.titleKey.equals(folded)) return 100;
        if (e.titleKey.startsWith(folded)) return 80;
        if (matchesAll(words, inside, e.titleKey, "")) return 60;
        if (e.artistKey.equals(folded)) return 50;
        if (e.artistKey.startsWith(folded)) return 40;
        return 20;
    }

    // ---- artists and albums ----

    Map<String, Object> artistJson(Snapshot s, String id, String name) {
        List<Entry> list = s.byArtist.getOrDefault(id, List.of());
        Entry withCover = null;
        for (Entry e : list) if (e.hasCover) { withCover = e; break; }
        return Json.obj("id", id, "name", name, "tracks", list.size(),
                "cover", withCover == null ? "" : "/api/cover?id=" + withCover.id);
    }

    static Map<String, Object> albumJson(List<Entry> list) { return albumJson(list, null); }

    /** The album object; `artistId` the album artist's id when known already (null: made here). */
    static Map<String, Object> albumJson(List<Entry> list, String artistId) {
        Entry first = list.get(0);
        Entry withCover = null;
        double duration = 0;
        int year = 0;
        for (Entry e : list) {
            if (withCover == null && e.hasCover) withCover = e;
            duration += e.duration;
            year = Math.max(year, e.year);
        }
        return Json.obj("id", first.albumId(), "title", first.album, "artist", first.albumArtistOrArtist(),
                "artistId", artistId != null ? artistId : artistId(first.albumArtistOrArtist()), "year", year, "tracks", list.size(),
                "duration", Math.round(duration), "cover", withCover == null ? "" : "/api/cover?id=" + withCover.id);
    }

    Map<String, Object> artist(Snapshot s, String id) throws Refusal {
        List<Entry> list = s.byArtist.get(id);
        if (list == null) throw new Refusal("Исполнитель не найден");
        String name = list.get(0).artist;
        for (Entry e : list) if (e.artistId().equals(id)) { name = e.artist; break; }
        if (!list.get(0).artistId().equals(id)) {
            // Reached through a shared credit: the name is that part of it.
            for (String part : Text.artists(list.get(0).artist)) {
                if (artistId(part).equals(id)) name = originalPart(list.get(0).artist, part);
            }
        }
        Map<String, Object> out = artistJson(s, id, name);
        Map<String, List<Entry>> albums = new LinkedHashMap<>();
        for (Entry e : list) if (!e.album.isEmpty()) albums.computeIfAbsent(e.albumId(), k -> new ArrayList<>()).add(e);
        List<Map<String, Object>> albumList = new ArrayList<>();
        for (String albumId : albums.keySet()) albumList.add(albumJson(s.byAlbum.get(albumId)));
        albumList.sort(Comparator.comparing((Map<String, Object> a) -> -((Number) a.get("year")).intValue()));
        out.put("albums", albumList);
        out.put("tracks", tracks(list));
        out.put("count", list.size());
        return out;
    }

    /** The words of a shared credit that fold to `folded`, as written. */
    static String originalPart(String artist, String folded) {
        for (String part : artist.split(",|&|;|/|(?i)\\s(feat\\.?|ft\\.?|featuring|x|vs\\.?)\\s")) {
            if (Text.fold(part).equals(folded)) return part.trim();
        }
        return folded;
    }

    Map<String, Object> artistTracks(Snapshot s, Map<String, String> query) {
        String id = query.getOrDefault("id", "");
        if (id.isEmpty() || !s.byArtist.containsKey(id)) {
            String name = query.getOrDefault("name", query.getOrDefault("artist", ""));
            id = artistId(name);
            if (!s.byArtist.containsKey(id)) {
                // A track's id names its artist too.
                Entry e = s.byId.get(query.getOrDefault("track", ""));
                if (e != null) id = e.artistId();
            }
        }
        List<Entry> list = s.byArtist.getOrDefault(id, List.of());
        int limit = number(query, "limit", 500, 1, 5000);
        return Json.obj("artistId", id, "tracks", tracks(list.subList(0, Math.min(limit, list.size()))), "total", list.size());
    }

    Map<String, Object> related(Snapshot s, Map<String, String> query) {
        Entry seed = s.byId.get(query.getOrDefault("id", ""));
        int limit = number(query, "limit", 30, 1, 200);
        List<Entry> out = new ArrayList<>();
        if (seed != null) {
            java.util.Set<String> seen = new java.util.HashSet<>();
            seen.add(seed.id);
            // The same album first, then the artist's other tracks, then the album artist's.
            List<List<Entry>> sources = List.of(
                    s.byAlbum.getOrDefault(seed.albumId(), List.of()),
                    s.byArtist.getOrDefault(seed.artistId(), List.of()),
                    s.byArtist.getOrDefault(artistId(seed.albumArtistOrArtist()), List.of()));
            for (List<Entry> source : sources) {
                for (Entry e : source) if (out.size() < limit && seen.add(e.id)) out.add(e);
            }
        }
        return Json.obj("id", seed == null ? "" : seed.id, "tracks", tracks(out));
    }

    Map<String, Object> releases(Snapshot s, Map<String, String> query) {
        String id = query.getOrDefault("id", "");
        if (!id.isEmpty()) {
            List<Entry> list = s.byAlbum.getOrDefault(id, List.of());
            if (list.isEmpty()) return Json.obj("album", null, "tracks", List.of());
            return Json.obj("album", albumJson(list), "tracks", tracks(list));
        }
        int limit = number(query, "limit", 100, 1, 1000);
        int offset = number(query, "offset", 0, 0, Integer.MAX_VALUE);
        List<List<Entry>> albums = new ArrayList<>(s.albums().values());
        Map<List<Entry>, Long> added = new HashMap<>();
        for (List<Entry> list : albums) {
            long newest = 0;
            for (Entry e : list) newest = Math.max(newest, e.modified);
            added.put(list, newest);
        }
        // Newest first: by year, then by when the files arrived.
        albums.sort(Comparator.comparing((List<Entry> l) -> -albumYear(l)).thenComparing(l -> -added.get(l)));
        List<Object> out = new ArrayList<>();
        for (int i = offset; i < albums.size() && out.size() < limit; i++) out.add(albumJson(albums.get(i)));
        return Json.obj("albums", out, "total", albums.size());
    }

    static int albumYear(List<Entry> list) {
        int y = 0;
        for (Entry e : list) y = Math.max(y, e.year);
        return y;
    }

    Map<String, Object> cover(Snapshot s, Map<String, String> query) {
        String id = query.getOrDefault("id", "");
        Entry entry = s.byId.get(id);
        if (entry == null && s.byAlbum.containsKey(id)) {
            for (Entry e : s.byAlbum.get(id)) if (e.hasCover) { entry = e; break; }
        }
        if (entry == null && s.byArtist.containsKey(id)) {
            for (Entry e : s.byArtist.get(id)) if (e.hasCover) { entry = e; break; }
        }
        if (entry == null && (query.containsKey("title") || query.containsKey("artist"))) {
            entry = Matcher.best(s, query.getOrDefault("title", ""), query.getOrDefault("artist", ""), 0, true);
            if (entry != null && !entry.hasCover) {
                for (Entry e : s.byAlbum.getOrDefault(entry.albumId(), List.of())) if (e.hasCover) { entry = e; break; }
            }
        }
        String url = entry == null ? "" : covers.dataUrl(entry);
        return Json.obj("cover", url);
    }

    Map<String, Object> prepare(Snapshot s, String id) throws Refusal {
        Entry e = s.byId.get(id);
        if (e == null) throw new Refusal("Трек не найден в медиатеке");
        boolean present = java.nio.file.Files.isReadable(java.nio.file.Path.of(e.path));
        if (!present) library.rescanSoon();
        return Json.obj("id", e.id, "ready", present, "duration", e.duration, "format", e.format, "track", e.json());
    }
}
