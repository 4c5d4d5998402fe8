package lumitone.module;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.List;

/**
 * What a search of a large library needs beyond the entries: the words of the
 * keys and of the titles, and the entries in title and artist order, so each
 * rank of the result is found without scoring every matching entry.
 */
final class SearchIndex {
    private final List<Entry> entries;
    private final Words keys;
    private final Words titles;
    /** Entry positions ordered by folded title, then by folded artist. */
    private final int[] byTitle;
    private final int[] byArtist;

    SearchIndex(List<Entry> entries) {
        this.entries = entries;
        keys = new Words(entries, e -> e.key);
        titles = new Words(entries, e -> e.titleKey);
        byTitle = order(entries, Comparator.comparing(e -> e.titleKey));
        byArtist = order(entries, Comparator.comparing(e -> e.artistKey));
    }

    private static int[] order(List<Entry> entries, Comparator<Entry> by) {
        Integer[] boxed = new Integer[entries.size()];
        for (int i = 0; i < boxed.length; i++) boxed[i] = i;
        Arrays.sort(boxed, (a, b) -> by.compare(entries.get(a), entries.get(b)));
        int[] out = new int[boxed.length];
        for (int i = 0; i < out.length; i++) out[i] = boxed[i];
        return out;
    }

    /** The result of one search: matching positions, best first (at most `limit` a rank), and how many matched. */
    static final class Ranked {
        final List<Integer> positions = new ArrayList<>();
        int total;
    }

    /**
     * Ranks, best first: title equal to the query, title starting with it, every
     * word in the title, artist equal to it, artist starting with it, the rest;
     * library order within a rank.
     */
    Ranked search(String folded, String[] words, int limit) {
        Ranked out = new Ranked();
        long[] hits = keys.find(words);
        for (long b : hits) out.total += Long.bitCount(b);
        if (out.total == 0) return out;
        long[] inTitle = titles.find(words);
        long[] taken = new long[hits.length];
        // Title equal, then title starting with the query: a range of the title order.
        int words64 = hits.length;
        long[] equal = new long[words64], starting = new long[words64];
        long[] artistEqual = new long[words64], artistStarting = new long[words64];
        prefixRange(byTitle, folded, true, equal, starting);
        prefixRange(byArtist, folded, false, artistEqual, artistStarting);
        for (long[] rank : new long[][] {equal, starting, inTitle, artistEqual, artistStarting, hits}) {
            takeBits(out, rank, hits, taken, limit);
        }
        return out;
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
