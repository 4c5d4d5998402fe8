package lumitone.module;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.Charset;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.regex.Pattern;

/** Lyrics of a library track: a ".lrc" file beside it, else the lyrics in its tags. */
public final class Lyrics {
    private Lyrics() {}

    private static final Pattern STAMP = Pattern.compile("\\[(\\d{1,3}):(\\d{1,2})(?:[.:](\\d{1,3}))?\\]");
    private static final Pattern TAG = Pattern.compile("^\\[[a-zA-Z#]+:.*\\]$");

    static Map<String, Object> answer(Snapshot s, Map<String, String> query) {
        String id = query.getOrDefault("id", "");
        Entry e = s.byId.get(id);
        if (e == null) {
            e = Matcher.best(s, query.getOrDefault("title", ""), query.getOrDefault("artist", ""),
                    Probe.parseDouble(query.getOrDefault("duration", "0")), false);
        }
        String text = e == null ? "" : read(e);
        Map<String, Object> out = parse(text);
        out.put("id", id);
        out.put("trackId", e == null ? "" : e.id);
        return out;
    }

    /** The raw lyrics text of a track, or "". */
    static String read(Entry e) {
        String stem = Library.withoutExtension(e.path);
        for (String ext : new String[] {".lrc", ".LRC", ".Lrc"}) {
            Path lrc = Path.of(stem + ext);
            try {
                if (Files.isRegularFile(lrc) && Files.size(lrc) < (1 << 20)) return decode(Files.readAllBytes(lrc));
            } catch (IOException ignored) {
                // Fall through to the tags.
            }
        }
        if (!e.embeddedLyrics) return "";
        try {
            return Tags.read(Path.of(e.path), false).lyrics;
        } catch (IOException ex) {
            return "";
        }
    }

    /** UTF-8 (a byte-order mark dropped), else the Cyrillic code page older files use. */
    static String decode(byte[] bytes) {
        try {
            String s = StandardCharsets.UTF_8.newDecoder().onMalformedInput(CodingErrorAction.REPORT)
                    .decode(ByteBuffer.wrap(bytes)).toString();
            return s.startsWith("\uFEFF") ? s.substring(1) : s;
        } catch (CharacterCodingException e) {
            return new String(bytes, Charset.forName("windows-1251"));
        }
    }

    /**
     * "plain" (text without time stamps), "synced" (the timed lines as written,
     * stamps kept; empty when there are none) and "lines" (time in seconds, text).
     */
    static Map<String, Object> parse(String text) {
        List<double[]> times = new ArrayList<>();
        List<String> texts = new ArrayList<>();
        StringBuilder synced = new StringBuilder();
        StringBuilder untimed = new StringBuilder();
        double offset = 0;
        for (String raw : text.replace("\r\n", "\n").replace('\r', '\n').split("\n", -1)) {
            String line = raw.strip();
            if (line.toLowerCase().startsWith("[offset:")) {
                offset = Probe.parseDouble(line.substring(8, line.length() - 1).trim()) / 1000.0;
                continue;
            }
            java.util.regex.Matcher m = STAMP.matcher(line);
            int end = 0;
            List<Double> stamps = new ArrayList<>();
            while (m.find() && m.start() == end) {
                double t = Integer.parseInt(m.group(1)) * 60 + Integer.parseInt(m.group(2));
                if (m.group(3) != null) t += Integer.parseInt(m.group(3)) / Math.pow(10, m.group(3).length());
                stamps.add(t);
                end = m.end();
            }
            if (!stamps.isEmpty()) {
                String words = line.substring(end).strip();
                synced.append(line).append('\n');
                for (double t : stamps) {
                    times.add(new double[] {t});
                    texts.add(words);
                }
            } else if (TAG.matcher(line).matches()) {
                // "[ar:...]", "[ti:...]": about the song, not part of it.
            } else {
                untimed.append(raw.stripTrailing()).append('\n');
            }
        }
        List<Object> lines = new ArrayList<>();
        String plain;
        if (!times.isEmpty()) {
            Integer[] order = new Integer[times.size()];
            for (int i = 0; i < order.length; i++) order[i] = i;
            java.util.Arrays.sort(order, (a, b) -> Double.compare(times.get(a)[0], times.get(b)[0]));
            StringBuilder p = new StringBuilder();
            for (Integer i : order) {
                double t = Math.max(0, times.get(i)[0] - offset);
                lines.add(Json.obj("time", Math.round(t * 1000) / 1000.0, "text", texts.get(i)));
                p.append(texts.get(i)).append('\n');
            }
            plain = p.toString().strip();
        } else {
            plain = untimed.toString().strip();
        }
        return Json.obj("plain", plain, "synced", synced.toString().strip(), "lines", lines);
    }
}
