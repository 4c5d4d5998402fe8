package lumitone.module;

import java.io.IOException;
import java.io.OutputStream;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.CharBuffer;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.AtomicMoveNotSupportedException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.zip.CRC32;

/**
 * The library index on disk: one binary file, replaced whole on every save.
 * Holds everything a search needs, folded keys and ids included, so a warm
 * start parses no audio file and computes nothing. Covers and lyrics stay in
 * the audio files. The file is read in one piece and decoded in bulk: each
 * distinct text once, in a table, and the entries as columns of numbers that
 * name texts of the table. A checksum covers it all, so a damaged file is
 * rebuilt from the music rather than trusted.
 *
 * Layout, little-endian: magic, version, length of the body, CRC-32 of the
 * body; then the body: entry count, text count, playlist count; per text its
 * length: Latin-1 bytes, or (negative) UTF-16 chars, which start at an even offset (after a pad byte where needed); per entry {@value #FIELDS} ints;
 * per entry size and modification time (longs) and duration (double bits);
 * per entry the time it was added (epoch seconds, long); per entry the loudness
 * its level tags state (LUFS, double bits, NaN for none); playlist texts; the
 * bytes of the texts.
 *
 * Version 8 has no loudness: read with every entry marked {@link Entry#gainsUnread},
 * so the next walk reads those files' tags again.
 *
 * Version 7 has no genre field and no added times; it is still
 * read: genre "", added = the file's modification time, and the folded keys and
 * ids made again (the folding rules have changed since). {@link Content#old}
 * tells the caller to save it in the current form.
 */
public final class IndexFile {
    private IndexFile() {}

    private static final int MAGIC = 0x494D554C;  // "LUMI"
    private static final int VERSION = 9;
    static final int OLD_VERSION = 7;
    /** The version before the loudness column. */
    static final int NO_GAINS_VERSION = 8;
    private static final int HEADER = 16;
    private static final int FIELDS = 21;
    private static final int OLD_FIELDS = 20;
    // The ints of an entry.
    private static final int ID = 0, PATH = 1, REL = 2, FORMAT = 3, TITLE = 4, ARTIST = 5, ALBUM = 6,
            ALBUM_ARTIST = 7, TRACK = 8, DISC = 9, YEAR = 10, FLAGS = 11, TITLE_KEY = 12, ARTIST_KEY = 13,
            ALBUM_KEY = 14, SORT_ARTIST = 15, BARE_TITLE = 16, ARTIST_ID = 17, ALBUM_ID = 18, CREDITS = 19, GENRE = 20;
    /** The fields that name a text of the table. */
    private static final int[] TEXTS = {ID, PATH, FORMAT, TITLE, ARTIST, ALBUM, ALBUM_ARTIST, TITLE_KEY, ARTIST_KEY,
            ALBUM_KEY, SORT_ARTIST, BARE_TITLE, ARTIST_ID, ALBUM_ID, CREDITS, GENRE};
    private static final int[] OLD_TEXTS = java.util.Arrays.copyOf(TEXTS, TEXTS.length - 1);

    /** What the index holds: the audio files and the playlist files of the library. */
    public static final class Content {
        public final List<Entry> entries;
        public final List<String> playlists;
        /** Read from an index of the version before: worth saving again in the current form. */
        public final boolean old;

        public Content(List<Entry> entries, List<String> playlists) { this(entries, playlists, false); }

        Content(List<Entry> entries, List<String> playlists, boolean old) {
            this.entries = entries;
            this.playlists = playlists;
            this.old = old;
        }
    }

    /** The saved content, or an empty one when the file is missing, old or damaged. */
    public static Content load(Path file) {
        // Mapped rather than read: the bytes need not pass through the heap (whose
        // collections a large array would slow). The file is only ever replaced by a
        // rename, never rewritten in place, so the mapping stays whole.
        try (FileChannel channel = FileChannel.open(file, StandardOpenOption.READ)) {
            long size = channel.size();
            if (size > (1L << 30)) return empty();
            return decode(channel.map(FileChannel.MapMode.READ_ONLY, 0, size).order(ByteOrder.LITTLE_ENDIAN));
        } catch (IOException | RuntimeException | InternalError e) {
            return empty();
        }
    }

    private static Content empty() { return new Content(new ArrayList<>(), new ArrayList<>()); }

    static Content decode(ByteBuffer head) {
        int length = head.limit();
        if (length < HEADER + 12) return empty();
        int version = head.getInt(4);
        if (head.getInt(0) != MAGIC || (version != VERSION && version != OLD_VERSION && version != NO_GAINS_VERSION) || head.getInt(8) != length - HEADER) {
            return empty();
        }
        boolean old = version == OLD_VERSION;
        int width = old ? OLD_FIELDS : FIELDS;
        boolean gains = version == VERSION;
        int longs = old ? 3 : gains ? 5 : 4;
        CRC32 crc = new CRC32();
        crc.update(head.duplicate().position(HEADER));
        if ((int) crc.getValue() != head.getInt(12)) return empty();

        int count = head.getInt(HEADER), strings = head.getInt(HEADER + 4), lists = head.getInt(HEADER + 8);
        long fixed = HEADER + 4L * (3L + strings + (long) count * width + lists) + 8L * longs * count;
        if (count < 0 || strings < 0 || lists < 0 || fixed > length) return empty();
        int at = HEADER + 12;
        int[] lengths = ints(head, at, strings);
        at += 4 * strings;
        int[] fields = ints(head, at, count * width);
        at += 4 * count * width;
        long[] stamps = longs(head, at, 2 * count);
        at += 16 * count;
        long[] durations = longs(head, at, count);
        at += 8 * count;
        long[] added = old ? null : longs(head, at, count);
        if (!old) at += 8 * count;
        long[] loudness = gains ? longs(head, at, count) : null;
        if (gains) at += 8 * count;
        int[] listRefs = ints(head, at, lists);
        at += 4 * lists;

        // Hot loops call small methods: the host's JIT (C1 only) compiles a method
        // after a few hundred calls, but a long loop body only after tens of
        // thousands of turns, so a loop that does the work itself stays interpreted.
        // Texts are copied out of the mapping straight into their final form: wide
        // ones as chars, so no UTF-8 decoding and no second copy.
        String[] text = new String[strings];
        byte[] bytes = new byte[256];
        char[] chars = new char[256];
        CharBuffer wide = head.asCharBuffer();
        for (int i = 0; i < strings; i++) {
            int n = lengths[i];
            if (n >= 0) {
                if (n > length - at) return empty();
                if (n > bytes.length) bytes = new byte[Math.max(n, bytes.length * 2)];
                text[i] = latin1(head, at, n, bytes);
                at += n;
            } else {
                at += at & 1;
                if (n == Integer.MIN_VALUE || -2L * n > length - at) return empty();
                if (-n > chars.length) chars = new char[Math.max(-n, chars.length * 2)];
                text[i] = utf16(wide, at / 2, -n, chars);
                at += -2 * n;
            }
        }
        if (at != length) return empty();
        for (int i = 0; i < count; i++) if (!valid(fields, i * width, old ? OLD_TEXTS : TEXTS, text)) return empty();
        for (int ref : listRefs) if (ref < 0 || ref >= strings) return empty();

        List<Entry> entries = new ArrayList<>(count);
        Map<Integer, String[]> credits = new HashMap<>();
        for (int i = 0; i < count; i++) {
            Entry e = entry(fields, i * width, text, stamps, durations, i, credits);
            if (old) {
                e.added = Math.floorDiv(e.modified, 1000);
                e.keys();
            } else {
                e.genre = text[fields[i * width + GENRE]];
                e.added = added[i];
            }
            if (gains) e.loudness = Double.longBitsToDouble(loudness[i]);
            else e.gainsUnread = true;
            entries.add(e);
        }
        List<String> playlists = new ArrayList<>(lists);
        for (int ref : listRefs) playlists.add(text[ref]);
        return new Content(entries, playlists, !gains);
    }

    private static String latin1(ByteBuffer in, int at, int n, byte[] scratch) {
        in.get(at, scratch, 0, n);
        return new String(scratch, 0, n, StandardCharsets.ISO_8859_1);
    }

    private static String utf16(CharBuffer in, int at, int n, char[] scratch) {
        in.get(at, scratch, 0, n);
        return new String(scratch, 0, n);
    }

    /** Whether an entry's texts are in the table and its relative path fits its path. */
    private static boolean valid(int[] fields, int o, int[] texts, String[] text) {
        for (int f : texts) {
            int ref = fields[o + f];
            if (ref < 0 || ref >= text.length) return false;
        }
        int rel = fields[o + REL];
        return rel >= 0 ? rel <= text[fields[o + PATH]].length() : -1 - rel < text.length;
    }

    private static Entry entry(int[] fields, int o, String[] text, long[] stamps, long[] durations, int i,
            Map<Integer, String[]> credits) {
        Entry e = new Entry();
        e.id = text[fields[o + ID]];
        e.path = text[fields[o + PATH]];
        int rel = fields[o + REL];
        // Mostly the end of the path, so it costs no text of its own.
        if (rel >= 0) {
            e.rel = null;
            e.relFrom = rel;
        } else {
            e.rel = text[-1 - rel];
        }
        e.size = stamps[2 * i];
        e.modified = stamps[2 * i + 1];
        e.format = text[fields[o + FORMAT]];
        e.title = text[fields[o + TITLE]];
        e.artist = text[fields[o + ARTIST]];
        e.album = text[fields[o + ALBUM]];
        e.albumArtist = text[fields[o + ALBUM_ARTIST]];
        e.track = fields[o + TRACK];
        e.disc = fields[o + DISC];
        e.year = fields[o + YEAR];
        e.duration = Double.longBitsToDouble(durations[i]);
        int flags = fields[o + FLAGS];
        e.hasCover = (flags & 1) != 0;
        e.embeddedLyrics = (flags & 2) != 0;
        e.hasLyrics = (flags & 4) != 0;
        e.titleKey = text[fields[o + TITLE_KEY]];
        e.artistKey = text[fields[o + ARTIST_KEY]];
        e.albumKey = text[fields[o + ALBUM_KEY]];
        e.sortArtist = text[fields[o + SORT_ARTIST]];
        e.bareTitle = text[fields[o + BARE_TITLE]];
        e.artistId = text[fields[o + ARTIST_ID]];
        e.albumId = text[fields[o + ALBUM_ID]];
        int c = fields[o + CREDITS];
        if (!text[c].isEmpty()) e.credits = credits.computeIfAbsent(c, k -> text[k].split(","));
        return e;
    }

    private static int[] ints(ByteBuffer in, int at, int n) {
        int[] out = new int[n];
        in.slice(at, 4 * n).order(ByteOrder.LITTLE_ENDIAN).asIntBuffer().get(out);
        return out;
    }

    private static long[] longs(ByteBuffer in, int at, int n) {
        long[] out = new long[n];
        in.slice(at, 8 * n).order(ByteOrder.LITTLE_ENDIAN).asLongBuffer().get(out);
        return out;
    }

    /** The table of distinct texts being written. */
    private static final class Table {
        final Map<String, Integer> refs = new HashMap<>();
        final List<String> texts = new ArrayList<>();

        int ref(String s) {
            Integer r = refs.get(s);
            if (r == null) {
                r = texts.size();
                refs.put(s, r);
                texts.add(s);
            }
            return r;
        }
    }

    private static boolean latin1(String s) {
        for (int i = 0; i < s.length(); i++) if (s.charAt(i) > 0xFF) return false;
        return true;
    }

    /** The chars as they are, even a lone surrogate (an encoder would replace it). */
    private static byte[] utf16(String s) {
        byte[] out = new byte[2 * s.length()];
        for (int i = 0; i < s.length(); i++) {
            out[2 * i] = (byte) s.charAt(i);
            out[2 * i + 1] = (byte) (s.charAt(i) >>> 8);
        }
        return out;
    }

    /** Saves the entries in the given order; a snapshot's order makes the next load's sort a single pass. */
    public static void save(Path file, List<Entry> entries, List<String> playlists) throws IOException {
        save(file, entries, playlists, VERSION);
    }

    /** Saves in the given version's form (the version before only for tests of reading it). */
    static void save(Path file, List<Entry> entries, List<String> playlists, int version) throws IOException {
        boolean old = version == OLD_VERSION;
        boolean gains = version == VERSION;
        int width = old ? OLD_FIELDS : FIELDS;
        int count = entries.size();
        Table table = new Table();
        int[] fields = new int[count * width];
        long[] stamps = new long[2 * count];
        long[] durations = new long[count];
        long[] added = new long[old ? 0 : count];
        long[] loudness = new long[gains ? count : 0];
        for (int i = 0; i < count; i++) {
            Entry e = entries.get(i);
            int o = i * width;
            fields[o + ID] = table.ref(e.id);
            fields[o + PATH] = table.ref(e.path);
            String rel = e.rel();
            fields[o + REL] = e.path.endsWith(rel) ? e.path.length() - rel.length() : -1 - table.ref(rel);
            fields[o + FORMAT] = table.ref(e.format);
            fields[o + TITLE] = table.ref(e.title);
            fields[o + ARTIST] = table.ref(e.artist);
            fields[o + ALBUM] = table.ref(e.album);
            fields[o + ALBUM_ARTIST] = table.ref(e.albumArtist);
            fields[o + TRACK] = e.track;
            fields[o + DISC] = e.disc;
            fields[o + YEAR] = e.year;
            fields[o + FLAGS] = (e.hasCover ? 1 : 0) | (e.embeddedLyrics ? 2 : 0) | (e.hasLyrics ? 4 : 0);
            fields[o + TITLE_KEY] = table.ref(e.titleKey);
            fields[o + ARTIST_KEY] = table.ref(e.artistKey);
            fields[o + ALBUM_KEY] = table.ref(e.albumKey);
            fields[o + SORT_ARTIST] = table.ref(e.sortArtist);
            fields[o + BARE_TITLE] = table.ref(e.bareTitle);
            fields[o + ARTIST_ID] = table.ref(e.artistId);
            fields[o + ALBUM_ID] = table.ref(e.albumId);
            fields[o + CREDITS] = table.ref(String.join(",", e.credits));
            if (!old) {
                fields[o + GENRE] = table.ref(e.genre);
                added[i] = e.added;
            }
            stamps[2 * i] = e.size;
            stamps[2 * i + 1] = e.modified;
            durations[i] = Double.doubleToRawLongBits(e.duration);
            if (gains) loudness[i] = Double.doubleToLongBits(e.loudness);
        }
        int[] listRefs = new int[playlists.size()];
        for (int i = 0; i < listRefs.length; i++) listRefs[i] = table.ref(playlists.get(i));

        int strings = table.texts.size();
        byte[][] encoded = new byte[strings][];
        int[] lengths = new int[strings];
        long textBytes = 0;
        for (int i = 0; i < strings; i++) {
            String s = table.texts.get(i);
            boolean narrow = latin1(s);
            encoded[i] = narrow ? s.getBytes(StandardCharsets.ISO_8859_1) : utf16(s);
            lengths[i] = narrow ? encoded[i].length : -s.length();
            // Wide texts start at an even offset (the text bytes start at one).
            if (!narrow) textBytes += textBytes & 1;
            textBytes += encoded[i].length;
        }
        long total = HEADER + 4L * (3L + strings + fields.length + listRefs.length) + 8L * (stamps.length + durations.length + added.length + loudness.length)
                + textBytes;
        if (total > (1L << 30)) throw new IOException("library index too large");
        ByteBuffer out = ByteBuffer.allocate((int) total).order(ByteOrder.LITTLE_ENDIAN);
        out.putInt(MAGIC).putInt(version).putInt((int) total - HEADER).putInt(0);
        out.putInt(count).putInt(strings).putInt(listRefs.length);
        for (int v : lengths) out.putInt(v);
        for (int v : fields) out.putInt(v);
        for (long v : stamps) out.putLong(v);
        for (long v : durations) out.putLong(v);
        for (long v : added) out.putLong(v);
        for (long v : loudness) out.putLong(v);
        for (int v : listRefs) out.putInt(v);
        int textStart = out.position();
        for (int i = 0; i < strings; i++) {
            if (lengths[i] < 0 && ((out.position() - textStart) & 1) != 0) out.put((byte) 0);
            out.put(encoded[i]);
        }
        CRC32 crc = new CRC32();
        crc.update(out.array(), HEADER, (int) total - HEADER);
        out.putInt(12, (int) crc.getValue());

        writeWhole(file, ".index-", out.array());
    }

    /**
     * Writes `data` to a hidden temporary file beside `file` (named with `prefix`) and
     * renames it over `file`, so readers see the old file or the new one, never a part.
     */
    static void writeWhole(Path file, String prefix, byte[] data) throws IOException {
        Path temp = Files.createTempFile(file.getParent(), prefix, ".tmp");
        try {
            try (OutputStream stream = Files.newOutputStream(temp)) {
                stream.write(data);
            }
            try {
                Files.move(temp, file, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
            } catch (AtomicMoveNotSupportedException e) {
                Files.move(temp, file, StandardCopyOption.REPLACE_EXISTING);
            }
        } finally {
            Files.deleteIfExists(temp);
        }
    }
}
