package lumitone.module;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * The words of every entry's search key, each word once, with the entries that
 * hold it. A query word is looked for inside the words (so "lov" finds "love"),
 * which is far less text to scan than every key of a large library.
 */
final class Words {
    /** All distinct words, each followed by a 0 char. */
    private final char[] text;
    /** Where each word starts in `text`, ascending. */
    private final int[] starts;
    /** Positions (in the snapshot's entry list) of the entries holding each word, ascending. */
    private final int[][] postings;
    private final int size;

    Words(List<Entry> entries, java.util.function.Function<Entry, String> words) {
        size = entries.size();
        Map<String, int[]> lists = new HashMap<>();
        Map<String, Integer> counts = new HashMap<>();
        List<String> order = new ArrayList<>();
        for (int i = 0; i < entries.size(); i++) {
            for (String w : words.apply(entries.get(i)).split(" ")) {
                if (w.isEmpty()) continue;
                int[] list = lists.get(w);
                int n = counts.getOrDefault(w, 0);
                if (list == null) {
                    list = new int[2];
                    order.add(w);
                } else if (n > 0 && list[n - 1] == i) {
                    continue;  // the same word twice in one key
                } else if (n == list.length) {
                    list = Arrays.copyOf(list, n * 2);
                }
                list[n] = i;
                lists.put(w, list);
                counts.put(w, n + 1);
            }
        }
        int length = 0;
        for (String w : order) length += w.length() + 1;
        text = new char[length];
        starts = new int[order.size()];
        postings = new int[order.size()][];
        int at = 0;
        for (int t = 0; t < order.size(); t++) {
            String w = order.get(t);
            starts[t] = at;
            w.getChars(0, w.length(), text, at);
            at += w.length() + 1;
            postings[t] = Arrays.copyOf(lists.get(w), counts.get(w));
        }
    }

    /** Bits of the entries that hold every query word inside one of their words. */
    long[] find(String[] query) {
        long[] result = null;
        for (String q : query) {
            long[] bits = new long[(size + 63) / 64];
            char[] w = q.toCharArray();
            int last = text.length - w.length;
            char first = w.length == 0 ? 0 : w[0];
            for (int p = 0; p <= last; p++) {
                if (text[p] != first) continue;
                int k = 1;
                while (k < w.length && text[p + k] == w[k]) k++;
                if (k < w.length) continue;
                int t = Arrays.binarySearch(starts, p);
                if (t < 0) t = -t - 2;
                for (int i : postings[t]) bits[i >>> 6] |= 1L << (i & 63);
                // On to the next word: this one is counted.
                p = (t + 1 < starts.length ? starts[t + 1] : text.length) - 1;
            }
            if (result == null) {
                result = bits;
            } else {
                for (int i = 0; i < result.length; i++) result[i] &= bits[i];
            }
        }
        return result == null ? new long[(size + 63) / 64] : result;
    }
}
