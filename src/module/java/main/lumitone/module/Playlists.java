package lumitone.module;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.regex.Pattern;

/** Playlist files found in the library (M3U, M3U8, PLS, XSPF), resolved to library tracks. */
public final class Playlists {
    private Playlists() {}

    static boolean isPlaylist(String lowerName) {
        return lowerName.endsWith(".m3u") || lowerName.endsWith(".m3u8") || lowerName.endsWith(".pls") || lowerName.endsWith(".xspf");
    }

    /** One line of a playlist: where the file is, and what the list says about it. */
    static final class Item {
        String location = "";
        String title = "";
        String artist = "";
        double duration;
    }

    static final class Parsed {
        String name = "";
        final List<Item> items = new ArrayList<>();
    }

    static Map<String, Object> list(Snapshot s) {
        List<Object> out = new ArrayList<>();
        for (String file : s.playlists) {
            Path path = Path.of(file);
            Parsed parsed;
            try {
                if (Files.size(path) > (8 << 20)) continue;
                parsed = parse(path.getFileName().toString(), Lyrics.decode(Files.readAllBytes(path)));
            } catch (IOException e) {
                continue;
            }
            List<Object> tracks = new ArrayList<>();
            int missing = 0;
            for (Item item : parsed.items) {
                Entry e = resolve(s, path.getParent(), item);
                if (e == null) missing++;
                else tracks.add(e.json());
            }
            String name = parsed.name.isEmpty() ? Library.withoutExtension(path.getFileName().toString()) : parsed.name;
            out.add(Json.obj("id", "pl" + Text.hash(file, 12), "name", name, "file", path.getFileName().toString(),
                    "format", extension(file), "tracks", tracks, "total", parsed.items.size(), "missing", missing));
        }
        return Json.obj("playlists", out);
    }

    static String extension(String file) {
        return file.substring(file.lastIndexOf('.') + 1).toLowerCase(Locale.ROOT);
    }

    /** The library track a playlist line names: by its file, else by what the line says of it. */
    static Entry resolve(Snapshot s, Path folder, Item item) {
        Path file = location(folder, item.location);
        if (file != null) {
            Entry e = s.byPath().get(file.toString());
            if (e != null) return e;
        }
        if (!item.title.isEmpty()) return Matcher.best(s, item.title, item.artist, item.duration, false);
        return null;
    }

    static Path location(Path folder, String location) {
        String loc = location.trim();
        if (loc.isEmpty()) return null;
        try {
            if (loc.regionMatches(true, 0, "file:", 0, 5)) {
                String rest = loc.substring(5);
                if (rest.startsWith("//")) {
                    int slash = rest.indexOf('/', 2);
                    String host = slash < 0 ? rest.substring(2) : rest.substring(2, slash);
                    if (!host.isEmpty() && !host.equalsIgnoreCase("localhost")) return null;
                    rest = slash < 0 ? "/" : rest.substring(slash);
                }
                Path p = Path.of(unescape(rest));
                return p.isAbsolute() ? p.normalize() : null;
            }
            if (loc.contains("://")) return null;  // a stream on the web, not a file
            loc = loc.replace('\\', '/');
            Path p = Path.of(loc);
            return (p.isAbsolute() ? p : folder.resolve(p)).normalize();
        } catch (IllegalArgumentException | java.nio.file.FileSystemNotFoundException e) {
            return null;
        }
    }

    /** Percent-escapes decoded as UTF-8 bytes; everything else (a "+" too) stays. */
    static String unescape(String s) {
        java.io.ByteArrayOutputStream out = new java.io.ByteArrayOutputStream();
        byte[] bytes = s.getBytes(java.nio.charset.StandardCharsets.UTF_8);
        for (int i = 0; i < bytes.length; i++) {
            if (bytes[i] == '%' && i + 2 < bytes.length) {
                int hi = Character.digit(bytes[i + 1], 16), lo = Character.digit(bytes[i + 2], 16);
                if (hi >= 0 && lo >= 0) {
                    out.write(hi * 16 + lo);
                    i += 2;
                    continue;
                }
            }
            out.write(bytes[i]);
        }
        return out.toString(java.nio.charset.StandardCharsets.UTF_8);
    }

    static Parsed parse(String fileName, String text) {
        String ext = extension(fileName);
        if (ext.equals("pls")) return pls(text);
        if (ext.equals("xspf")) return xspf(text);
        return m3u(text);
    }

    static Parsed m3u(String text) {
        Parsed p = new Parsed();
        Item pending = null;
        for (String raw : text.split("\r?\n|\r")) {
            String line = raw.strip();
            if (line.startsWith("\uFEFF")) line = line.substring(1);
            if (line.isEmpty()) continue;
            if (line.startsWith("#PLAYLIST:")) {
                p.name = line.substring(10).strip();
            } else if (line.startsWith("#EXTINF:")) {
                pending = new Item();
                String info = line.substring(8);
                int comma = info.indexOf(',');
                if (comma >= 0) {
                    pending.duration = Math.max(0, Probe.parseDouble(info.substring(0, comma).strip().split(" ")[0]));
                    splitArtistTitle(pending, info.substring(comma + 1).strip());
                }
            } else if (!line.startsWith("#")) {
                Item item = pending == null ? new Item() : pending;
                item.location = line;
                p.items.add(item);
                pending = null;
            }
        }
        return p;
    }

    static void splitArtistTitle(Item item, String text) {
        int dash = text.indexOf(" - ");
        if (dash > 0) {
            item.artist = text.substring(0, dash).strip();
            item.title = text.substring(dash + 3).strip();
        } else {
            item.title = text;
        }
    }

    static Parsed pls(String text) {
        Parsed p = new Parsed();
        java.util.TreeMap<Integer, Item> items = new java.util.TreeMap<>();
        for (String raw : text.split("\r?\n|\r")) {
            String line = raw.strip();
            int eq = line.indexOf('=');
            if (eq < 0) continue;
            String key = line.substring(0, eq).strip().toLowerCase(Locale.ROOT);
            String value = line.substring(eq + 1).strip();
            for (String prefix : new String[] {"file", "title", "length"}) {
                if (!key.startsWith(prefix)) continue;
                int n;
                try {
                    n = Integer.parseInt(key.substring(prefix.length()));
                } catch (NumberFormatException e) {
                    continue;
                }
                Item item = items.computeIfAbsent(n, k -> new Item());
                if (prefix.equals("file")) item.location = value;
                else if (prefix.equals("title")) splitArtistTitle(item, value);
                else item.duration = Math.max(0, Probe.parseDouble(value));
            }
        }
        for (Item item : items.values()) if (!item.location.isEmpty()) p.items.add(item);
        return p;
    }

    private static final Pattern TRACK = Pattern.compile("<track\\b[^>]*>(.*?)</track>", Pattern.DOTALL);

    static Parsed xspf(String text) {
        Parsed p = new Parsed();
        int firstTrack = text.indexOf("<trackList");
        p.name = xml(element(firstTrack < 0 ? text : text.substring(0, firstTrack), "title"));
        java.util.regex.Matcher m = TRACK.matcher(text);
        while (m.find()) {
            String body = m.group(1);
            Item item = new Item();
            item.location = xml(element(body, "location"));
            item.title = xml(element(body, "title"));
            item.artist = xml(element(body, "creator"));
            item.duration = Probe.parseDouble(xml(element(body, "duration"))) / 1000.0;  // milliseconds
            p.items.add(item);
        }
        return p;
    }

    static String element(String body, String name) {
        java.util.regex.Matcher m = Pattern.compile("<" + name + "\\b[^>]*>(.*?)</" + name + ">", Pattern.DOTALL).matcher(body);
        return m.find() ? m.group(1).strip() : "";
    }

    /** XML character references and the five named entities. */
    static String xml(String s) {
        if (s.startsWith("<![CDATA[") && s.endsWith("]]>")) return s.substring(9, s.length() - 3);
        StringBuilder out = new StringBuilder();
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            int semi = c == '&' ? s.indexOf(';', i) : -1;
            if (semi < 0 || semi - i > 10) { out.append(c); continue; }
            String ref = s.substring(i + 1, semi);
            String rep = null;
            switch (ref) {
                case "amp": rep = "&"; break;
                case "lt": rep = "<"; break;
                case "gt": rep = ">"; break;
                case "quot": rep = "\""; break;
                case "apos": rep = "'"; break;
                default:
                    try {
                        if (ref.startsWith("#x")) rep = new String(Character.toChars(Integer.parseInt(ref.substring(2), 16)));
                        else if (ref.startsWith("#")) rep = new String(Character.toChars(Integer.parseInt(ref.substring(1))));
                    } catch (IllegalArgumentException ignored) {
                        rep = null;
                    }
            }
            if (rep == null) { out.append(c); continue; }
            out.append(rep);
            i = semi;
        }
        return out.toString();
    }
}
