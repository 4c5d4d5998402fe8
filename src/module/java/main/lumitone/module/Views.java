package lumitone.module;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.HashMap;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeMap;
import java.util.concurrent.ConcurrentHashMap;
import java.util.function.ToLongFunction;

/**
 * The library's browsing views over one snapshot: tracks, artists, albums, genres
 * and folders, paged, sorted and filtered. Every sort order is an array of
 * positions made once per snapshot (on first use, or when the scanner warms
 * them), so a request only walks an array and writes one page.
 */
final class Views {
    static final int DEFAULT_LIMIT = 200;
    static final int MAX_LIMIT = 1000;

    private final Snapshot s;
    private final List<Entry> entries;
    private final Map<String, int[]> orders = new ConcurrentHashMap<>();
    private volatile int[] byPlays;
    private volatile long playsVersion = -1;
    private volatile Groups artists, albums, genres;
    private volatile Tree tree;

    Views(Snapshot s) {
        this.s = s;
        this.entries = s.entries;
    }

    /** Makes the orders and groups now (the scanner does, so no request waits for them). */
    void warm() { warm(() -> false); }

    /** The same, stopping between steps once `stop` says the work is no longer wanted. */
    void warm(java.util.function.BooleanSupplier stop) {
        for (String sort : TRACK_SORTS) {
            if (stop.getAsBoolean()) return;
            if (!sort.equals("plays")) trackOrder(sort);
        }
        if (!stop.getAsBoolean()) artists();
        if (!stop.getAsBoolean()) albums();
        if (!stop.getAsBoolean()) genres();
    }

    // ---- requests ----

    static final List<String> TRACK_SORTS = List.of("title", "artist", "album", "year", "duration", "added", "plays");

    /** One page of a view as JSON: "/api/library/…" without the prefix. */
    Object answer(String view, Map<String, String> query, List<Path> roots) throws Catalog.Refusal {
        switch (view) {
            case "tracks": return tracks(query);
            case "artists": return artistsPage(query);
            case "albums": return albumsPage(query);
            case "genres": return genresPage(query);
            case "folders": return folders(query, roots);
            case "recent": return recent(query);
            default: throw new Catalog.Refusal("Неверный запрос");
        }
    }

    static int offset(Map<String, String> query) { return Catalog.number(query, "offset", 0, 0, Integer.MAX_VALUE); }

    static int limit(Map<String, String> query, int fallback) {
        return Catalog.number(query, "limit", fallback, 1, MAX_LIMIT);
    }

    static String sort(Map<String, String> query, List<String> allowed, String fallback) throws Catalog.Refusal {
        String sort = query.getOrDefault("sort", "");
        if (sort.isEmpty()) return fallback;
        if (!allowed.contains(sort)) throw new Catalog.Refusal("Неверный запрос");
        return sort;
    }

    static boolean descending(Map<String, String> query) throws Catalog.Refusal {
        String order = query.getOrDefault("order", "");
        if (order.isEmpty() || order.equals("asc")) return false;
        if (order.equals("desc")) return true;
        throw new Catalog.Refusal("Неверный запрос");
    }

    /** The folded words of "q"; empty when there is none. */
    static String[] words(Map<String, String> query) {
        String folded = Text.fold(query.getOrDefault("q", ""));
        return folded.isEmpty() ? new String[0] : folded.split(" ");
    }

    /** Every word starts a word of one of the texts. */
    static boolean matches(String[] words, String... texts) {
        for (String w : words) {
            boolean found = false;
            for (String t : texts) if (Catalog.has(t, w, false)) { found = true; break; }
            if (!found) return false;
        }
        return true;
    }

    Map<String, Object> tracks(Map<String, String> query) throws Catalog.Refusal {
        int[] order = trackOrder(sort(query, TRACK_SORTS, "artist"));
        boolean desc = descending(query);
        int offset = offset(query), limit = limit(query, DEFAULT_LIMIT);
        String[] words = words(query);
        long[] bits = words.length == 0 ? null : s.index().starting(words);
        String artist = query.getOrDefault("artist", "");
        String album = query.getOrDefault("album", "");
        String genre = query.get("genre");
        String folder = query.getOrDefault("folder", "");
        if (!folder.isEmpty()) folder = folderPath(folder);
        List<Object> page = new ArrayList<>();
        int total = 0;
        int n = order.length;
        if (bits == null && artist.isEmpty() && album.isEmpty() && genre == null && folder.isEmpty()) {
            // Nothing to filter: the page is a slice of the order.
            for (int k = offset; k < n && page.size() < limit; k++) page.add(entries.get(order[desc ? n - 1 - k : k]).raw());
            return Json.obj("tracks", page, "total", n, "offset", offset);
        }
        for (int k = 0; k < n; k++) {
            int p = order[desc ? n - 1 - k : k];
            if (bits != null && (bits[p >>> 6] & (1L << (p & 63))) == 0) continue;
            Entry e = entries.get(p);
            if (!artist.isEmpty() && !credited(e, artist)) continue;
            if (!album.isEmpty() && !(e.albumId.equals(album) && !e.album.isEmpty())) continue;
            if (genre != null && !e.genre.equals(genre)) continue;
            if (!folder.isEmpty() && !inFolder(e.path, folder)) continue;
            if (total >= offset && page.size() < limit) page.add(e.raw());
            total++;
        }
        return Json.obj("tracks", page, "total", total, "offset", offset);
    }

    static boolean credited(Entry e, String artistId) {
        if (e.artistId.equals(artistId)) return true;
        for (String c : e.credits) if (c.equals(artistId)) return true;
        return false;
    }

    /** A folder parameter as paths are kept (absolute, no trailing "/"); "" never matches. */
    static String folderPath(String text) {
        try {
            Path p = Path.of(text);
            return p.isAbsolute() ? p.normalize().toString() : "\u0000";
        } catch (IllegalArgumentException e) {
            return "\u0000";
        }
    }

    /** The file lies directly in the folder (not below it). */
    static boolean inFolder(String path, String folder) {
        int slash = path.lastIndexOf('/');
        if (folder.equals("/")) return slash == 0;
        return slash == folder.length() && path.startsWith(folder);
    }

    int[] trackOrder(String sort) {
        if (sort.equals("plays")) {
            Plays plays = Plays.current();
            long version = plays.version();
            int[] o = byPlays;
            if (o == null || playsVersion != version) {
                o = packed(e -> plays.of(e.id).count);
                byPlays = o;
                playsVersion = version;
            }
            return o;
        }
        int[] o = orders.get(sort);
        if (o == null) {
            o = makeOrder(sort);
            orders.put(sort, o);
        }
        return o;
    }

    private int[] makeOrder(String sort) {
        // Keys copied into arrays and compared by hand: a chain of comparators is
        // several times slower under the module's JIT.
        int n = entries.size();
        String[] title = new String[n], artist = new String[n], album = new String[n];
        int[] disc = new int[n], track = new int[n];
        for (int i = 0; i < n; i++) {
            Entry e = entries.get(i);
            title[i] = e.titleKey;
            artist[i] = e.sortArtist;
            album[i] = e.albumKey;
            disc[i] = e.disc;
            track[i] = e.track;
        }
        switch (sort) {
            case "title":
                return sorted((a, b) -> {
                    int c = title[a].compareTo(title[b]);
                    return c != 0 ? c : artist[a].compareTo(artist[b]);
                });
            case "artist":
                return sorted((a, b) -> {
                    int c = artist[a].compareTo(artist[b]);
                    if (c == 0) c = album[a].compareTo(album[b]);
                    if (c == 0) c = Integer.compare(disc[a], disc[b]);
                    if (c == 0) c = Integer.compare(track[a], track[b]);
                    return c != 0 ? c : title[a].compareTo(title[b]);
                });
            case "album":
                return sorted((a, b) -> {
                    int c = album[a].compareTo(album[b]);
                    if (c == 0) c = artist[a].compareTo(artist[b]);
                    if (c == 0) c = Integer.compare(disc[a], disc[b]);
                    if (c == 0) c = Integer.compare(track[a], track[b]);
                    return c != 0 ? c : title[a].compareTo(title[b]);
                });
            case "year": return packed(e -> e.year);
            case "duration": return packed(e -> Math.round(e.duration * 1000));
            case "added": return packed(e -> e.added);
            default: throw new IllegalArgumentException(sort);
        }
    }

    /** Compares two positions. */
    interface PositionOrder {
        int compare(int a, int b);
    }

    /** Positions 0 .. n-1 ordered; ties keep their order (a stable merge sort of ints, nothing boxed). */
    static int[] sorted(int n, PositionOrder by) {
        int[] a = new int[n], b = new int[n];
        for (int i = 0; i < n; i++) a[i] = i;
        for (int width = 1; width < n; width *= 2) {
            for (int lo = 0; lo < n; lo += 2 * width) {
                int mid = Math.min(lo + width, n), hi = Math.min(lo + 2 * width, n);
                int i = lo, j = mid, k = lo;
                while (i < mid && j < hi) b[k++] = by.compare(a[j], a[i]) < 0 ? a[j++] : a[i++];
                while (i < mid) b[k++] = a[i++];
                while (j < hi) b[k++] = a[j++];
            }
            int[] t = a;
            a = b;
            b = t;
        }
        return a;
    }

    private int[] sorted(PositionOrder by) { return sorted(entries.size(), by); }

    /**
     * Positions ordered by a number (0 .. 2^39), ties in library order: number and
     * position packed into one long, so the sort is of primitives.
     */
    private int[] packed(ToLongFunction<Entry> key) {
        int n = entries.size();
        long[] keys = new long[n];
        for (int i = 0; i < n; i++) {
            long k = Math.max(0, Math.min(key.applyAsLong(entries.get(i)), (1L << 39) - 1));
            keys[i] = (k << 24) | i;
        }
        Arrays.sort(keys);
        int[] out = new int[n];
        for (int i = 0; i < n; i++) out[i] = (int) (keys[i] & 0xFFFFFF);
        return out;
    }

    // ---- groups: artists, albums, genres ----

    /** Artists, albums or genres with their orders. */
    static final class Groups {
        final List<Group> list;
        final Map<String, int[]> orders = new HashMap<>();

        Groups(List<Group> list) { this.list = list; }
    }

    static final class Group {
        String id = "";
        String name = "";
        /** Folded texts a filter looks in. */
        String key = "";
        String key2 = "";
        List<Entry> tracks = List.of();
        int albums;
        long added;
        int year;
        Entry cover;
        String genre = "";
        /** Albums: the album artist's id when made (null: made when a filter needs it). */
        String artistId;
    }

    /** The sort keys of groups in arrays (compared by hand, as the tracks' are). */
    static final class Keys {
        final String[] key, key2, name;
        final int[] year, tracks;
        final long[] added;

        Keys(List<Group> list) {
            int n = list.size();
            key = new String[n];
            key2 = new String[n];
            name = new String[n];
            year = new int[n];
            tracks = new int[n];
            added = new long[n];
            for (int i = 0; i < n; i++) {
                Group g = list.get(i);
                key[i] = g.key;
                key2[i] = g.key2;
                name[i] = g.name;
                year[i] = g.year;
                tracks[i] = g.tracks.size();
                added[i] = g.added;
            }
        }
    }

    private static int[] order(List<Group> list, PositionOrder by) { return sorted(list.size(), by); }

    private static void summarise(Group g, boolean countAlbums) {
        Set<String> albumIds = countAlbums ? new HashSet<>() : null;
        for (Entry e : g.tracks) {
            if (countAlbums && !e.album.isEmpty()) albumIds.add(e.albumId);
            if (g.cover == null && e.hasCover) g.cover = e;
            g.added = Math.max(g.added, e.added);
            g.year = Math.max(g.year, e.year);
            if (g.genre.isEmpty()) g.genre = e.genre;
        }
        g.albums = countAlbums ? albumIds.size() : 1;
    }

    /** Positions of a stable order, sorted again by another key (ties keep the first order). */
    private static int[] reorder(int[] first, PositionOrder by) {
        int[] rank = sorted(first.length, (a, b) -> by.compare(first[a], first[b]));
        int[] out = new int[first.length];
        for (int i = 0; i < out.length; i++) out[i] = first[rank[i]];
        return out;
    }

    private static String albumArtistId(Group album) {
        String id = album.artistId;
        if (id == null) {
            id = Catalog.artistId(album.tracks.get(0).albumArtistOrArtist());
            album.artistId = id;
        }
        return id;
    }

    static String cover(Group g) { return g.cover == null ? "" : "/api/cover?id=" + g.cover.id; }

    Groups artists() {
        Groups g = artists;
        if (g != null) return g;
        List<Group> list = new ArrayList<>();
        for (Map.Entry<String, List<Entry>> a : s.byArtist.entrySet()) {
            String id = a.getKey();
            List<Entry> tracks = a.getValue();
            String name = null;
            for (Entry e : tracks) if (e.artistId.equals(id)) { name = e.artist; break; }
            if (name == null) {
                // Only on shared credits: the name is that part of one.
                for (String part : Text.artists(tracks.get(0).artist)) {
                    if (Catalog.artistId(part).equals(id)) name = Catalog.originalPart(tracks.get(0).artist, part);
                }
            }
            if (name == null || name.isBlank()) continue;  // tracks without an artist are no artist
            Group group = new Group();
            group.id = id;
            group.name = name;
            group.key = Text.fold(name);
            group.tracks = tracks;
            summarise(group, true);
            list.add(group);
        }
        g = new Groups(list);
        Keys k = new Keys(list);
        int[] names = order(list, (a, b) -> {
            int c = k.key[a].compareTo(k.key[b]);
            return c != 0 ? c : k.name[a].compareTo(k.name[b]);
        });
        g.orders.put("name", names);
        // Ties by name: the name order is the starting order of the stable sorts.
        g.orders.put("tracks", reorder(names, (a, b) -> Integer.compare(k.tracks[a], k.tracks[b])));
        g.orders.put("added", reorder(names, (a, b) -> Long.compare(k.added[a], k.added[b])));
        artists = g;
        return g;
    }

    Groups albums() {
        Groups g = albums;
        if (g != null) return g;
        List<Group> list = new ArrayList<>();
        for (Map.Entry<String, List<Entry>> a : s.byAlbum.entrySet()) {
            List<Entry> tracks = a.getValue();
            Entry first = tracks.get(0);
            if (first.album.isEmpty()) continue;  // no album tag: not an album
            Group group = new Group();
            group.id = a.getKey();
            group.name = first.album;
            group.key = first.albumKey;
            group.key2 = first.sortArtist;
            group.tracks = tracks;
            // The album artist's id: the track artist's, already made, when there is no album artist tag.
            group.artistId = first.albumArtist.isEmpty() ? first.artistId : null;
            summarise(group, false);
            list.add(group);
        }
        g = new Groups(list);
        Keys k = new Keys(list);
        g.orders.put("title", order(list, (a, b) -> {
            int c = k.key[a].compareTo(k.key[b]);
            return c != 0 ? c : k.key2[a].compareTo(k.key2[b]);
        }));
        int[] artist = order(list, (a, b) -> {
            int c = k.key2[a].compareTo(k.key2[b]);
            if (c == 0) c = Integer.compare(k.year[b], k.year[a]);
            return c != 0 ? c : k.key[a].compareTo(k.key[b]);
        });
        g.orders.put("artist", artist);
        g.orders.put("year", reorder(artist, (a, b) -> Integer.compare(k.year[a], k.year[b])));
        g.orders.put("added", reorder(artist, (a, b) -> Long.compare(k.added[a], k.added[b])));
        albums = g;
        return g;
    }

    Groups genres() {
        Groups g = genres;
        if (g != null) return g;
        Map<String, Group> byName = new LinkedHashMap<>();
        for (Entry e : entries) {
            Group group = byName.computeIfAbsent(e.genre, name -> {
                Group x = new Group();
                x.id = name;
                x.name = name;
                x.key = Text.fold(name);
                return x;
            });
            if (group.tracks.isEmpty()) group.tracks = new ArrayList<>();
            group.tracks.add(e);
        }
        List<Group> list = new ArrayList<>(byName.values());
        for (Group group : list) summarise(group, true);
        g = new Groups(list);
        Keys k = new Keys(list);
        // Tracks without a genre come last.
        g.orders.put("name", order(list, (a, b) -> {
            int c = Boolean.compare(k.name[a].isEmpty(), k.name[b].isEmpty());
            if (c == 0) c = k.key[a].compareTo(k.key[b]);
            return c != 0 ? c : k.name[a].compareTo(k.name[b]);
        }));
        genres = g;
        return g;
    }

    /** Walks a group order with the filter, and returns the page and the count. */
    private static int page(Groups g, int[] order, boolean desc, int offset, int limit,
            java.util.function.Predicate<Group> keep, List<Group> page) {
        int total = 0;
        int n = order.length;
        if (keep == null) {
            // Nothing to filter: the page is a slice of the order.
            for (int k = offset; k < n && page.size() < limit; k++) page.add(g.list.get(order[desc ? n - 1 - k : k]));
            return n;
        }
        for (int k = 0; k < n; k++) {
            Group group = g.list.get(order[desc ? n - 1 - k : k]);
            if (!keep.test(group)) continue;
            if (total >= offset && page.size() < limit) page.add(group);
            total++;
        }
        return total;
    }

    Map<String, Object> artistsPage(Map<String, String> query) throws Catalog.Refusal {
        Groups g = artists();
        String sort = sort(query, List.of("name", "tracks", "added"), "name");
        String[] words = words(query);
        int offset = offset(query);
        List<Group> page = new ArrayList<>();
        int total = page(g, g.orders.get(sort), descending(query), offset, limit(query, DEFAULT_LIMIT),
                words.length == 0 ? null : x -> matches(words, x.key), page);
        List<Object> out = new ArrayList<>();
        for (Group x : page) {
            out.add(Json.obj("id", x.id, "name", x.name, "tracks", x.tracks.size(), "albums", x.albums, "cover", cover(x)));
        }
        return Json.obj("artists", out, "total", total, "offset", offset);
    }

    Map<String, Object> albumsPage(Map<String, String> query) throws Catalog.Refusal {
        Groups g = albums();
        String sort = sort(query, List.of("title", "artist", "year", "added"), "artist");
        String[] words = words(query);
        String artist = query.getOrDefault("artist", "");
        // The albums with a track credited to the artist.
        Set<String> credited = new HashSet<>();
        if (!artist.isEmpty()) for (Entry e : s.byArtist.getOrDefault(artist, List.of())) credited.add(e.albumId);
        String genre = query.get("genre");
        int offset = offset(query);
        List<Group> page = new ArrayList<>();
        boolean filtered = words.length > 0 || !artist.isEmpty() || genre != null;
        int total = page(g, g.orders.get(sort), descending(query), offset, limit(query, DEFAULT_LIMIT), !filtered ? null : x -> {
            if (words.length > 0 && !matches(words, x.key, x.key2)) return false;
            if (!artist.isEmpty() && !credited.contains(x.id) && !albumArtistId(x).equals(artist)) return false;
            if (genre != null) {
                boolean has = false;
                for (Entry e : x.tracks) if (e.genre.equals(genre)) { has = true; break; }
                if (!has) return false;
            }
            return true;
        }, page);
        List<Object> out = new ArrayList<>();
        for (Group x : page) {
            Map<String, Object> album = Catalog.albumJson(x.tracks, albumArtistId(x));
            album.put("genre", x.genre);
            out.add(album);
        }
        return Json.obj("albums", out, "total", total, "offset", offset);
    }

    Map<String, Object> genresPage(Map<String, String> query) throws Catalog.Refusal {
        Groups g = genres();
        sort(query, List.of("name"), "name");
        String[] words = words(query);
        int offset = offset(query);
        List<Group> page = new ArrayList<>();
        int total = page(g, g.orders.get("name"), descending(query), offset, limit(query, DEFAULT_LIMIT),
                words.length == 0 ? null : x -> matches(words, x.key), page);
        List<Object> out = new ArrayList<>();
        for (Group x : page) out.add(Json.obj("name", x.name, "tracks", x.tracks.size(), "albums", x.albums, "cover", cover(x)));
        return Json.obj("genres", out, "total", total, "offset", offset);
    }

    // ---- folders ----

    static final class Folder {
        final String path;
        final TreeMap<String, Folder> children = new TreeMap<>();
        final List<Entry> tracks = new ArrayList<>();
        int below;

        Folder(String path) { this.path = path; }
    }

    /** The folders of the listed tracks under each music folder. */
    static final class Tree {
        final List<Path> roots;
        final Map<String, Folder> byPath = new HashMap<>();

        Tree(List<Path> roots) { this.roots = roots; }
    }

    Tree tree(List<Path> roots) {
        Tree t = tree;
        if (t != null && t.roots.equals(roots)) return t;
        t = new Tree(roots);
        for (Path r : roots) t.byPath.put(r.toString(), new Folder(r.toString()));
        for (Entry e : entries) {
            Path root = null;
            for (Path r : roots) if (Library.under(e.path, r)) { root = r; break; }
            if (root == null) continue;
            Folder f = t.byPath.get(root.toString());
            f.below++;
            String base = root.toString();
            int from = base.equals("/") ? 1 : base.length() + 1;
            for (int slash = e.path.indexOf('/', from); slash >= 0; slash = e.path.indexOf('/', from)) {
                String name = e.path.substring(from, slash);
                Folder parent = f;
                f = parent.children.get(name);
                if (f == null) {
                    f = new Folder(e.path.substring(0, slash));
                    parent.children.put(name, f);
                    t.byPath.put(f.path, f);
                }
                f.below++;
                from = slash + 1;
            }
            f.tracks.add(e);
        }
        for (Folder f : t.byPath.values()) f.tracks.sort(Comparator.comparing((Entry e) -> e.path));
        tree = t;
        return t;
    }

    Map<String, Object> folders(Map<String, String> query, List<Path> roots) throws Catalog.Refusal {
        Tree t = tree(roots);
        String given = query.getOrDefault("path", "");
        if (given.isEmpty()) {
            List<Object> list = new ArrayList<>();
            for (Path r : roots) {
                Folder f = t.byPath.get(r.toString());
                String name = r.getFileName() == null ? r.toString() : r.getFileName().toString();
                list.add(Json.obj("name", name, "path", r.toString(), "tracks", f == null ? 0 : f.below));
            }
            return Json.obj("path", "", "parent", "", "folders", list, "tracks", List.of(), "total", 0, "offset", 0);
        }
        String path = folderPath(given);
        Path root = null;
        for (Path r : roots) if (path.equals(r.toString()) || Library.under(path, r)) { root = r; break; }
        if (root == null) throw new Catalog.Refusal("Папка не найдена");
        Folder f = t.byPath.get(path);
        String parent = path.equals(root.toString()) ? "" : Path.of(path).getParent().toString();
        List<Object> children = new ArrayList<>();
        List<Object> tracks = new ArrayList<>();
        int offset = offset(query), limit = limit(query, DEFAULT_LIMIT);
        int total = 0;
        if (f != null) {
            for (Map.Entry<String, Folder> c : f.children.entrySet()) {
                children.add(Json.obj("name", c.getKey(), "path", c.getValue().path, "tracks", c.getValue().below));
            }
            total = f.tracks.size();
            for (int i = offset; i < total && tracks.size() < limit; i++) tracks.add(f.tracks.get(i).raw());
        }
        return Json.obj("path", path, "parent", parent, "folders", children, "tracks", tracks, "total", total,
                "offset", offset);
    }

    // ---- recent ----

    Map<String, Object> recent(Map<String, String> query) throws Catalog.Refusal {
        String kind = query.getOrDefault("kind", "added");
        int limit = limit(query, 50);
        List<Object> out = new ArrayList<>();
        if (kind.equals("added")) {
            int[] order = trackOrder("added");
            for (int k = order.length - 1; k >= 0 && out.size() < limit; k--) out.add(entries.get(order[k]).raw());
        } else if (kind.equals("played")) {
            for (String id : Plays.current().recent()) {
                if (out.size() >= limit) break;
                Entry e = s.byId.get(id);
                if (e != null) out.add(e.raw());
            }
        } else {
            throw new Catalog.Refusal("Неверный запрос");
        }
        return Json.obj("tracks", out);
    }
}
