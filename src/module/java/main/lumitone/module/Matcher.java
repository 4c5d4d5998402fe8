package lumitone.module;

import java.util.ArrayList;
import java.util.List;
import java.util.Map;

/** Finds the library track that is the same song as a track from elsewhere. */
public final class Matcher {
    private Matcher() {}

    /** Durations further apart than this (seconds), or 2 % of the length if more, are other recordings. */
    static final double TOLERANCE = 3.0;

    /**
     * The best library track for a title, artist and duration (0 when unknown), or
     * null. The folded titles (bracketed notes aside) must be equal and the artists
     * must share a name; the nearest duration wins among several.
     */
    public static Entry best(Snapshot s, String title, String artist, double duration, boolean anyDuration) {
        String bare = Text.bareTitle(title);
        if (bare.isEmpty()) return null;
        List<Entry> candidates = s.byTitle().get(bare);
        if (candidates == null) return null;
        List<String> wanted = Text.artists(artist);
        String wantedWhole = Text.fold(artist);
        String fullTitle = Text.fold(title);
        Entry best = null;
        double bestScore = -1;
        for (Entry e : candidates) {
            double score;
            if (wanted.isEmpty()) {
                score = 1;
            } else {
                List<String> have = new ArrayList<>(Text.artists(e.artist));
                have.addAll(Text.artists(e.albumArtist));
                boolean shared = false;
                for (String a : wanted) if (have.contains(a)) { shared = true; break; }
                String whole = Text.fold(e.artist);
                if (shared) score = 3;
                else if (!whole.isEmpty() && (whole.contains(wantedWhole) || wantedWhole.contains(whole))) score = 2;
                else continue;
            }
            if (!anyDuration && duration > 0 && e.duration > 0) {
                double diff = Math.abs(e.duration - duration);
                if (diff > Math.max(TOLERANCE, duration * 0.02)) continue;
                score += 1 - Math.min(1, diff / 10);
            }
            // The same notes ("Live", "Remix") as asked for, or none where none were asked for.
            if (e.titleKey.equals(fullTitle)) score += 0.5;
            else if (e.titleKey.equals(bare)) score += 0.25;
            if (score > bestScore) {
                bestScore = score;
                best = e;
            }
        }
        return best;
    }

    /** The "importMatch" answer for the web UI's body text. */
    public static String importMatch(Snapshot s, String body) throws Catalog.Refusal {
        Object parsed;
        try {
            parsed = Json.parse(body == null || body.isBlank() ? "{}" : body);
        } catch (Json.Error e) {
            throw new Catalog.Refusal("Неверный запрос");
        }
        List<Object> items = parsed instanceof List ? Json.array(parsed) : Json.array(Json.object(parsed).get("tracks"));
        List<Object> out = new ArrayList<>();
        int matched = 0;
        for (Object item : items) {
            Map<String, Object> t = Json.object(item);
            Entry e = best(s, Json.text(t.get("title")), artistOf(t), durationOf(t), false);
            if (e != null) matched++;
            out.add(e == null ? null : e.json());
        }
        return Json.write(Json.obj("tracks", out, "matched", matched, "total", items.size()));
    }

    /** "artist" as text, or the names of an "artists" list (texts or objects with "name"). */
    static String artistOf(Map<String, Object> t) {
        String artist = Json.text(t.get("artist"));
        if (!artist.isEmpty()) return artist;
        List<String> names = new ArrayList<>();
        for (Object a : Json.array(t.get("artists"))) {
            String name = a instanceof String ? (String) a : Json.text(Json.object(a).get("name"));
            if (!name.isEmpty()) names.add(name);
        }
        return String.join(", ", names);
    }

    static double durationOf(Map<String, Object> t) {
        double d = Json.number(t.get("duration"));
        if (d <= 0) d = Json.number(t.get("durationMs")) / 1000.0;
        return d;
    }
}
