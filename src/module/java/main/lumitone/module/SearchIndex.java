package lumitone.module;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * The words of a library, for search: every distinct word of the titles, artists
 * and albums once, sorted, with the entries holding it. A query word is a prefix,
 * so it names one range of the sorted words, found by binary search; the entries
 * of the range are marked in a bit set, and the sets of the query's words are
 * intersected. Nothing in a search walks every entry or every word, except the
 * last resort for a query no word starts with.
 */
final class SearchIndex {
    private final List<Entry> entries;
    /** Distinct words, sorted. */
    private final String[] words;
    /** Per word: positions (in the snapshot's entry list) of the entries holding it anywhere, ascending. */
    private final int[][] postings;
    /** Per word: positions of the entries holding it in their title, ascending. */
    private final int[][] inTitle;
    /** Entry positions ordered by folded title, and by folded artist. */
    private final int[] byTitle;
    private final int[] byArtist;

    SearchIndex(List<Entry> entries) {
        this.entries = entries;
        int n = entries.size();
        Tokens tokens = new Tokens();
        IntLists all = new IntLists();
        IntLists title = new IntLists();
        // Artist and album texts repeat across a library: split each one once.
        Map<String, int[]> split = new HashMap<>();
        // Per entry a method of its own: the JIT compiles it long before it would the loop's body.
        for (int i = 0; i < n; i++) addWords(entries.get(i), i, tokens, split, all, title);
        int count = tokens.size;
        Integer[] order = new Integer[count];
        for (int t = 0; t < count; t++) order[t] = t;
        String[] names = tokens.names;
        Arrays.sort(order, (a, b) -> names[a].compareTo(names[b]));
        words = new String[count];
        postings = new int[count][];
        inTitle = new int[count][];
        // Each word copied in sorted order: the copies lie in memory in the order a
        // search walks them (a word range, or every word for a query no word starts
        // with), wherever the collector moved the words the texts were split into.
        for (int t = 0; t < count; t++) {
            int w = order[t];
            words[t] = new String(names[w].toCharArray());
            postings[t] = all.get(w);
            inTitle[t] = title.get(w);
        }
        byTitle = order(entries, true);
        byArtist = order(entries, false);
    }

    private static void addWords(Entry e, int i, Tokens tokens, Map<String, int[]> split, IntLists all, IntLists title) {
        int[] ids = tokens.ids(e.titleKey);
        for (int k = 0; k < tokens.found; k++) {
            all.add(ids[k], i);
            title.add(ids[k], i);
        }
        addAll(tokens, split, e.artistKey, all, i);
        addAll(tokens, split, e.albumKey, all, i);
        addAll(tokens, split, e.sortArtist, all, i);
    }

    private static void addAll(Tokens tokens, Map<String, int[]> split, String field, IntLists all, int i) {
        int[] known = split.get(field);
        if (known == null) {
            known = Arrays.copyOf(tokens.ids(field), tokens.found);
            split.put(field, known);
        }
        for (int w : known) all.add(w, i);
    }

    /**
     * Distinct words and their ids. Words are looked up where they stand in their
     * text (an open-addressing table hashed over the chars), so only a word seen
     * for the first time becomes a string of its own.
     */
    private static final class Tokens {
        String[] names = new String[1024];
        int size;
        int[] table = new int[4096];  // id + 1; 0 is a free slot
        int[] scratch = new int[16];
        /** How many ids the last call of `ids` put in `scratch`. */
        int found;

        /** The ids of the words of a folded text, in `scratch[0 .. found)`. */
        int[] ids(String text) {
            found = 0;
            int from = 0, length = text.length();
            while (from < length) {
                int space = text.indexOf(' ', from);
                if (space < 0) space = length;
                if (space > from) {
                    if (found == scratch.length) scratch = Arrays.copyOf(scratch, found * 2);
                    scratch[found++] = id(text, from, space);
                }
                from = space + 1;
            }
            return scratch;
        }

        private int id(String text, int from, int to) {
            int h = 0;  // as String.hashCode of the word
            for (int k = from; k < to; k++) h = 31 * h + text.charAt(k);
            int mask = table.length - 1;
            for (int slot = mix(h) & mask;; slot = (slot + 1) & mask) {
                int v = table[slot];
                if (v == 0) {
                    if (size == names.length) names = Arrays.copyOf(names, size * 2);
                    names[size] = text.substring(from, to);
                    table[slot] = ++size;
                    if (size * 2 > table.length) grow();
                    return size - 1;
                }
                String name = names[v - 1];
                if (name.length() == to - from && text.regionMatches(from, name, 0, to - from)) return v - 1;
            }
        }

        private static int mix(int h) { return (h ^ (h >>> 16)) * 0x45d9f3b; }

        private void grow() {
            int[] bigger = new int[table.length * 2];
            int mask = bigger.length - 1;
            for (int v : table) {
                if (v == 0) continue;
                int slot = mix(names[v - 1].hashCode()) & mask;
                while (bigger[slot] != 0) slot = (slot + 1) & mask;
                bigger[slot] = v;
            }
            table = bigger;
        }
    }

    /** Growable lists of ascending ints, one per word id; an entry adding the same word twice counts once. */
    private static final class IntLists {
        int[][] lists = new int[1024][];
        int[] sizes = new int[1024];

        void add(int w, int value) {
            if (w >= lists.length) {
                lists = Arrays.copyOf(lists, Math.max(w + 1, lists.length * 2));
                sizes = Arrays.copyOf(sizes, lists.length);
            }
            int[] list = lists[w];
            int size = sizes[w];
            if (list == null) {
                list = new int[2];
                lists[w] = list;
            } else if (list[size - 1] == value) {
                return;
            } else if (size == list.length) {
                list = Arrays.copyOf(list, size * 2);
                lists[w] = list;
            }
            list[size] = value;
            sizes[w] = size + 1;
        }

        int[] get(int w) {
            if (w >= lists.length || lists[w] == null) return new int[0];
            return lists[w].length == sizes[w] ? lists[w] : Arrays.copyOf(lists[w], sizes[w]);
        }
    }

    private static int[] order(List<Entry> entries, boolean title) {
        int n = entries.size();
        String[] keys = new String[n];
        Integer[] boxed = new Integer[n];
        for (int i = 0; i < n; i++) {
            Entry e = entries.get(i);
            keys[i] = title ? e.titleKey : e.artistKey;
            boxed[i] = i;
        }
        Arrays.sort(boxed, (a, b) -> keys[a].compareTo(keys[b]));
        int[] out = new int[n];
        for (int i = 0; i < n; i++) out[i] = boxed[i];
        return out;
    }

    /** The result of one search: matching positions, best first (at most `limit` a rank), and how many matched. */
    static final class Ranked {
        final List<Integer> positions = new ArrayList<>();
        int total;
        /** The query's words were looked for inside words, as no word started with one of them. */
        boolean inside;
    }

    /**
     * Entries holding every query word at the start of one of their words; when
     * none does, entries holding every query word anywhere inside their words.
     * Ranks, best first: title equal to the query, title starting with it, every
     * word in the title, artist equal to it, artist starting with it, the rest;
     * library order within a rank.
     */
    Ranked search(String folded, String[] query, int limit) {
        Ranked out = new Ranked();
        long[][] found = find(query, false);
        if (count(found[0]) == 0) {
            found = find(query, true);
            out.inside = true;
        }
        long[] hits = found[0];
        out.total = count(hits);
        if (out.total == 0) return out;
        int size = hits.length;
        long[] equal = new long[size], starting = new long[size];
        long[] artistEqual = new long[size], artistStarting = new long[size];
        prefixRange(byTitle, folded, true, equal, starting);
        prefixRange(byArtist, folded, false, artistEqual, artistStarting);
        long[] taken = new long[size];
        for (long[] rank : new long[][] {equal, starting, found[1], artistEqual, artistStarting, hits}) {
            takeBits(out, rank, hits, taken, limit);
        }
        return out;
    }

    /** Bits of the entries holding every query word at the start of one of their words. */
    long[] starting(String[] query) { return find(query, false)[0]; }

    private static int count(long[] bits) {
        int n = 0;
        for (long b : bits) n += Long.bitCount(b);
        return n;
    }

    /** Bits of the entries holding every query word, anywhere and in the title. */
    private long[][] find(String[] query, boolean inside) {
        int size = (entries.size() + 63) / 64;
        long[] any = null, title = null;
        for (String q : query) {
            long[] a = new long[size], t = new long[size];
            if (inside) {
                for (int w = 0; w < words.length; w++) {
                    if (words[w].contains(q)) mark(w, a, t);
                }
            } else {
                int from = lowerBound(q);
                // Every word starting with q sorts before q followed by the highest char.
                int to = lowerBound(q + '\uffff');
                for (int w = from; w < to; w++) mark(w, a, t);
            }
            if (any == null) {
                any = a;
                title = t;
            } else {
                for (int i = 0; i < size; i++) {
                    any[i] &= a[i];
                    title[i] &= t[i];
                }
            }
        }
        if (any == null) return new long[][] {new long[size], new long[size]};
        return new long[][] {any, title};
    }

    private void mark(int w, long[] any, long[] title) {
        for (int i : postings[w]) any[i >>> 6] |= 1L << (i & 63);
        for (int i : inTitle[w]) title[i >>> 6] |= 1L << (i & 63);
    }

    /** The first word not below `key`. */
    private int lowerBound(String key) {
        int lo = 0, hi = words.length;
        while (lo < hi) {
            int mid = (lo + hi) >>> 1;
            if (words[mid].compareTo(key) < 0) lo = mid + 1;
            else hi = mid;
        }
        return lo;
    }

    /** Bits of the positions whose title (or artist) equals the query, and of those that only start with it. */
    private void prefixRange(int[] order, String folded, boolean title, long[] equal, long[] starting) {
        int lo = 0, hi = order.length;
        while (lo < hi) {
            int mid = (lo + hi) >>> 1;
            if (key(order[mid], title).compareTo(folded) < 0) lo = mid + 1;
            else hi = mid;
        }
        for (int i = lo; i < order.length; i++) {
            String k = key(order[i], title);
            if (!k.startsWith(folded)) break;
            int p = order[i];
            (k.length() == folded.length() ? equal : starting)[p >>> 6] |= 1L << (p & 63);
        }
    }

    private String key(int position, boolean title) {
        Entry e = entries.get(position);
        return title ? e.titleKey : e.artistKey;
    }

    private static void takeBits(Ranked out, long[] bits, long[] hits, long[] taken, int limit) {
        int n = 0;
        for (int b = 0; b < bits.length && n < limit; b++) {
            for (long word = bits[b] & hits[b] & ~taken[b]; word != 0 && n < limit; word &= word - 1) {
                int i = b * 64 + Long.numberOfTrailingZeros(word);
                taken[b] |= 1L << (i & 63);
                out.positions.add(i);
                n++;
            }
        }
    }
}
