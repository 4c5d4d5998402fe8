package lumitone.module;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * How often and when each track was last heard, by track id, kept in
 * "plays.json" in the module's folder: {"lc:…": {"plays": 3, "played": 1765000000}}.
 * The file is written whole on every play. A process serves one library, so the
 * track objects find the counts through {@link #current()}.
 */
public final class Plays {
    public static final class Count {
        public final int count;
        /** Epoch seconds of the last play; 0 = never. */
        public final long last;

        Count(int count, long last) {
            this.count = count;
            this.last = last;
        }
    }

    static final Count NEVER = new Count(0, 0);
    private static final Plays NONE = new Plays(null);
    private static volatile Plays current = NONE;

    private final Path file;
    private final Map<String, Count> counts = new HashMap<>();
    /** Grows with every play: orders made from the counts are kept until it moves. */
    private volatile long version;

    private Plays(Path file) { this.file = file; }

    /** The counts of the running library (none before it is made). */
    public static Plays current() { return current; }

    /**
     * The counts of `<home>/plays.json`, made current; the file is read on first
     * use, not on the way to the port line. A missing or damaged file counts as no plays.
     */
    public static Plays open(Path home) {
        Plays plays = new Plays(home.resolve("plays.json"));
        current = plays;
        return plays;
    }

    private boolean loaded;

    private void load() {
        if (loaded || file == null) return;
        loaded = true;
        try {
            Map<String, Object> saved = Json.object(Json.parse(Files.readString(file, StandardCharsets.UTF_8)));
            for (Map.Entry<String, Object> e : saved.entrySet()) {
                if (!Text.isTrackId(e.getKey())) continue;
                Map<String, Object> c = Json.object(e.getValue());
                int count = (int) Math.max(0, Json.number(c.get("plays")));
                long last = (long) Math.max(0, Json.number(c.get("played")));
                if (count > 0) counts.put(e.getKey(), new Count(count, last));
            }
        } catch (IOException | Json.Error | RuntimeException ignored) {
            // No plays yet, or a file that is not ours to trust: counting starts again.
        }
    }

    public synchronized Count of(String id) {
        load();
        return counts.getOrDefault(id, NEVER);
    }

    public long version() { return version; }

    /** Counts one listen of the track now and saves; false when the id is not a track id. */
    public synchronized boolean played(String id, long epochSeconds) throws IOException {
        if (!Text.isTrackId(id)) return false;
        Count was = of(id);
        counts.put(id, new Count(was.count + 1, Math.max(was.last, epochSeconds)));
        version++;
        // Saved under the lock: a later play never lands before an earlier one.
        save(Json.write(json()));
        return true;
    }

    /** Ids of the tracks played at least once, last played first. */
    public synchronized List<String> recent() {
        load();
        List<Map.Entry<String, Count>> list = new ArrayList<>(counts.entrySet());
        list.sort((a, b) -> Long.compare(b.getValue().last, a.getValue().last));
        List<String> out = new ArrayList<>(list.size());
        for (Map.Entry<String, Count> e : list) out.add(e.getKey());
        return out;
    }

    private Map<String, Object> json() {
        Map<String, Object> out = new LinkedHashMap<>();
        for (Map.Entry<String, Count> e : counts.entrySet()) {
            out.put(e.getKey(), Json.obj("plays", e.getValue().count, "played", e.getValue().last));
        }
        return out;
    }

    /** Temp file and rename, so the file is always whole. */
    private void save(String text) throws IOException {
        if (file == null) return;
        Files.createDirectories(file.getParent());
        IndexFile.writeWhole(file, ".plays-", text.getBytes(StandardCharsets.UTF_8));
    }
}
