package lumitone.module;

import java.io.IOException;
import java.io.OutputStream;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.AtomicMoveNotSupportedException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.List;

/**
 * The library index on disk: one binary file, replaced whole on every save.
 * Holds everything a search needs, folded keys and ids included, so a warm
 * start parses no audio file and computes nothing; it is read in one piece.
 */
public final class IndexFile {
    private IndexFile() {}

    private static final int MAGIC = 0x4C554D49;  // "LUMI"
    private static final int VERSION = 5;

    /** What the index holds: the audio files and the playlist files of the library. */
    public static final class Content {
        public final List<Entry> entries;
        public final List<String> playlists;

        public Content(List<Entry> entries, List<String> playlists) {
            this.entries = entries;
            this.playlists = playlists;
        }
    }

    /** The saved content, or an empty one when the file is missing, old or damaged. */
    public static Content load(Path file) {
        Content empty = new Content(new ArrayList<>(), new ArrayList<>());
        try {
            if (!Files.isRegularFile(file) || Files.size(file) > (1L << 30)) return empty;
            ByteBuffer in = ByteBuffer.wrap(Files.readAllBytes(file));
            if (in.getInt() != MAGIC || in.getInt() != VERSION) return empty;
            int count = in.getInt();
            if (count < 0 || count > in.remaining() / 8) return empty;
            List<Entry> entries = new ArrayList<>(count);
            Repeats r = new Repeats();
            for (int i = 0; i < count; i++) {
                Entry e = new Entry();
                e.id = text(in);
                e.path = text(in);
                e.rel = text(in);
                e.size = in.getLong();
                e.modified = in.getLong();
                e.format = r.text(in, 0);
                e.title = text(in);
                e.artist = r.text(in, 1);
                e.album = r.text(in, 2);
                e.albumArtist = r.text(in, 3);
                e.track = in.getInt();
                e.disc = in.getInt();
                e.year = in.getInt();
                e.duration = in.getDouble();
                int flags = in.get();
                e.hasCover = (flags & 1) != 0;
                e.embeddedLyrics = (flags & 2) != 0;
                e.hasLyrics = (flags & 4) != 0;
                e.key = text(in);
                e.titleKey = text(in);
                e.artistKey = r.text(in, 4);
                e.albumKey = r.text(in, 5);
                e.sortArtist = r.text(in, 6);
                e.bareTitle = text(in);
                e.artistId = r.text(in, 7);
                e.albumId = r.text(in, 8);
                String credits = r.text(in, 9);
                e.credits = credits.isEmpty() ? new String[0] : credits.split(",");
                entries.add(e);
            }
            int lists = in.getInt();
            if (lists < 0 || lists > in.remaining()) return empty;
            List<String> playlists = new ArrayList<>(lists);
            for (int i = 0; i < lists; i++) playlists.add(text(in));
            if (in.getInt() != MAGIC) return empty;
            return new Content(entries, playlists);
        } catch (IOException | RuntimeException e) {
            return empty;
        }
    }

    private static String text(ByteBuffer in) {
        int length = in.getInt();
        if (length == 0) return "";
        if (length < 0 || length > in.remaining()) throw new IllegalStateException("damaged index");
        String s = new String(in.array(), in.position(), length, StandardCharsets.UTF_8);
        in.position(in.position() + length);
        return s;
    }

    /**
     * Entries are saved in library order, so artist and album fields mostly repeat
     * the previous entry's: those are shared rather than decoded again.
     */
    private static final class Repeats {
        final int[] from = new int[16];
        final int[] length = new int[16];
        final String[] value = new String[16];

        String text(ByteBuffer in, int slot) {
            int n = in.getInt();
            if (n == 0) return "";
            if (n < 0 || n > in.remaining()) throw new IllegalStateException("damaged index");
            int at = in.position();
            byte[] a = in.array();
            String s;
            if (value[slot] != null && length[slot] == n
                    && java.util.Arrays.equals(a, at, at + n, a, from[slot], from[slot] + n)) {
                s = value[slot];
            } else {
                s = new String(a, at, n, StandardCharsets.UTF_8);
                value[slot] = s;
            }
            from[slot] = at;
            length[slot] = n;
            in.position(at + n);
            return s;
        }
    }

    /** A growing buffer of the file's bytes. */
    private static final class Out {
        ByteBuffer buffer = ByteBuffer.allocate(1 << 20);

        void room(int n) {
            if (buffer.remaining() >= n) return;
            ByteBuffer bigger = ByteBuffer.allocate(Math.max(buffer.capacity() * 2, buffer.position() + n));
            buffer.flip();
            bigger.put(buffer);
            buffer = bigger;
        }

        void putInt(int v) { room(4); buffer.putInt(v); }
        void putLong(long v) { room(8); buffer.putLong(v); }
        void putDouble(double v) { room(8); buffer.putDouble(v); }
        void put(byte v) { room(1); buffer.put(v); }

        void text(String s) {
            byte[] b = s.getBytes(StandardCharsets.UTF_8);
            room(4 + b.length);
            buffer.putInt(b.length);
            buffer.put(b);
        }
    }

    public static void save(Path file, List<Entry> entries, List<String> playlists) throws IOException {
        Out out = new Out();
        out.putInt(MAGIC);
        out.putInt(VERSION);
        out.putInt(entries.size());
        for (Entry e : entries) {
            out.text(e.id);
            out.text(e.path);
            out.text(e.rel);
            out.putLong(e.size);
            out.putLong(e.modified);
            out.text(e.format);
            out.text(e.title);
            out.text(e.artist);
            out.text(e.album);
            out.text(e.albumArtist);
            out.putInt(e.track);
            out.putInt(e.disc);
            out.putInt(e.year);
            out.putDouble(e.duration);
            out.put((byte) ((e.hasCover ? 1 : 0) | (e.embeddedLyrics ? 2 : 0) | (e.hasLyrics ? 4 : 0)));
            out.text(e.key);
            out.text(e.titleKey);
            out.text(e.artistKey);
            out.text(e.albumKey);
            out.text(e.sortArtist);
            out.text(e.bareTitle);
            out.text(e.artistId);
            out.text(e.albumId);
            out.text(String.join(",", e.credits));
        }
        out.putInt(playlists.size());
        for (String p : playlists) out.text(p);
        out.putInt(MAGIC);  // a file cut short is seen as damaged

        Path temp = Files.createTempFile(file.getParent(), ".index-", ".tmp");
        try {
            try (OutputStream stream = Files.newOutputStream(temp)) {
                stream.write(out.buffer.array(), 0, out.buffer.position());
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
