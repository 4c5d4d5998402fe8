package lumitone.module;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.file.AtomicMoveNotSupportedException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

/** Audio out of the library: the files themselves, transcoded streams, and downloads. */
public final class Media {
    private final Library library;

    /** Temporary files of downloads in progress, removed if the module ends midway. */
    static final java.util.Set<Path> PARTS = java.util.concurrent.ConcurrentHashMap.newKeySet();

    public Media(Library library) { this.library = library; }

    /** At exit: no ffmpeg outlives the module, and no half-written download stays behind. */
    public static void cleanUpAtExit() {
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            ProcessHandle.current().descendants().forEach(ProcessHandle::destroyForcibly);
            for (Path part : PARTS) {
                try {
                    Files.deleteIfExists(part);
                } catch (IOException ignored) {
                    // Leaving anyway.
                }
            }
        }, "clean-up"));
    }

    /** The library track a request names: by id, else the same song by title, artist and duration. */
    Entry find(Snapshot s, String id, String title, String artist, double duration) {
        Entry e = Text.isTrackId(id) ? s.byId.get(id) : null;
        if (e == null && !title.isEmpty()) e = Matcher.best(s, title, artist, duration, false);
        return e;
    }

    // ---- streaming ----

    /** Answers "/stream" (GET or HEAD) once the token has been checked. */
    void stream(Http.Exchange exchange, Map<String, String> query) throws IOException {
        boolean head = exchange.head();
        Entry e = find(library.snapshot(), query.getOrDefault("id", ""), query.getOrDefault("title", ""),
                query.getOrDefault("artist", ""), Probe.parseDouble(query.getOrDefault("duration", "0")));
        Path file = e == null ? null : Path.of(e.path);
        if (file == null || !Files.isReadable(file)) {
            if (e != null) library.rescanSoon();
            exchange.empty(404);
            return;
        }
        if ("1".equals(query.get("other"))) {
            Double start = startOf(query.get("start"), e.duration);
            if (start == null) {
                exchange.empty(400);
                return;
            }
            if (start > 0 && e.duration > 0 && start >= e.duration) {
                exchange.setHeader("Content-Type", "audio/mpeg");
                exchange.empty(200);  // nothing is left to hear
                return;
            }
            transcoded(exchange, file, start, head);
            return;
        }
        long size = Files.size(file);
        exchange.setHeader("Content-Type", Tags.contentType(e.format));
        exchange.setHeader("Accept-Ranges", "bytes");
        long from = 0, to = size - 1;
        int status = 200;
        String range = exchange.header("Range");
        if (range != null) {
            long[] r = range(range, size);
            if (r == null) {
                exchange.setHeader("Content-Range", "bytes */" + size);
                exchange.empty(416);
                return;
            }
            if (r.length == 2) {
                from = r[0];
                to = r[1];
                status = 206;
                exchange.setHeader("Content-Range", "bytes " + from + "-" + to + "/" + size);
            }
        }
        long length = to - from + 1;
        exchange.send(status, length);
        if (head || length == 0) return;
        OutputStream out = exchange.body();
        try (FileChannel channel = FileChannel.open(file, StandardOpenOption.READ)) {
            ByteBuffer buffer = ByteBuffer.allocate(1 << 16);
            long at = from, left = length;
            while (left > 0) {
                buffer.clear();
                if (left < buffer.capacity()) buffer.limit((int) left);
                int n = channel.read(buffer, at);
                if (n <= 0) break;  // the file shrank under us: the client sees a short body
                out.write(buffer.array(), 0, n);
                at += n;
                left -= n;
            }
        }
    }

    /**
     * The byte range of a Range header: {from, to}; an empty array when the header
     * is to be ignored (not bytes, several ranges, malformed); null when it cannot
     * be satisfied.
     */
    static long[] range(String header, long size) {
        String h = header.trim();
        if (!h.regionMatches(true, 0, "bytes=", 0, 6)) return new long[0];
        String ranges = h.substring(6).trim();
        if (ranges.contains(",")) return new long[0];
        int dash = ranges.indexOf('-');
        if (dash < 0) return new long[0];
        String a = ranges.substring(0, dash).trim(), b = ranges.substring(dash + 1).trim();
        try {
            if (a.isEmpty()) {
                if (b.isEmpty()) return new long[0];
                long suffix = Long.parseLong(b);
                if (suffix <= 0 || size == 0) return null;
                return new long[] {Math.max(0, size - suffix), size - 1};
            }
            long from = Long.parseLong(a);
            long to = b.isEmpty() ? size - 1 : Math.min(Long.parseLong(b), size - 1);
            if (from < 0 || (!b.isEmpty() && Long.parseLong(b) < from)) return new long[0];
            if (from >= size) return null;
            return new long[] {from, to};
        } catch (NumberFormatException ex) {
            return new long[0];
        }
    }

    /**
     * Where a transcoded stream starts, in seconds: absent is 0; a number is kept
     * within 0 and the track's length (when known); anything else is null.
     */
    static Double startOf(String text, double duration) {
        if (text == null || text.isEmpty()) return 0.0;
        double start;
        try {
            start = Double.parseDouble(text.trim());
        } catch (NumberFormatException ex) {
            return null;
        }
        if (!Double.isFinite(start)) return null;
        start = Math.max(0, start);
        if (duration > 0) start = Math.min(start, duration);
        return start;
    }

    /**
     * The other source: the file decoded and encoded again as MP3 by ffmpeg, as it
     * is made, from `start` seconds on (an input seek: ffmpeg skips there without
     * decoding what comes before, so a player's seek is heard quickly).
     */
    void transcoded(Http.Exchange exchange, Path file, double start, boolean head) throws IOException {
        exchange.setHeader("Content-Type", "audio/mpeg");
        exchange.setHeader("Accept-Ranges", "none");
        if (head) {
            exchange.send(200, -1);
            return;
        }
        List<String> command = List.of(Tools.ffmpeg(), "-nostdin", "-hide_banner", "-loglevel", "error",
                "-ss", String.format(java.util.Locale.ROOT, "%.3f", start), "-i", "file:" + file, "-map", "0:a:0", "-vn", "-c:a", "libmp3lame", "-b:a", "192k", "-f", "mp3", "pipe:1");
        Process process;
        try {
            process = start(command);
        } catch (IOException ex) {
            exchange.empty(500);
            return;
        }
        try (InputStream in = process.getInputStream()) {
            byte[] first = new byte[1 << 16];
            int n = in.read(first);
            if (n <= 0) {
                exchange.empty(500);
                return;
            }
            exchange.send(200, -1);
            OutputStream out = exchange.body();
            out.write(first, 0, n);
            // A client that goes away ends this copy with an error, and ffmpeg with it.
            in.transferTo(out);
        } finally {
            process.destroyForcibly();
        }
    }

    static Process start(List<String> command) throws IOException {
        ProcessBuilder builder = new ProcessBuilder(command);
        builder.redirectError(ProcessBuilder.Redirect.DISCARD);
        builder.redirectInput(ProcessBuilder.Redirect.from(new java.io.File("/dev/null")));
        return builder.start();
    }

    // ---- download ----

    static final String BAD_FOLDER = "Папка для сохранения недоступна";
    static final String NOT_FOUND = "Трек не найден в медиатеке";
    static final String FILE_GONE = "Файл трека не найден";
    static final String NO_FOLDER = "Нет связи с папкой с музыкой";
    static final String NOT_CONVERTED = "Не удалось перекодировать трек";
    static final String NOT_SAVED = "Не удалось сохранить трек";

    /** Writes the track into "dir" as fileStem.m4a or fileStem.mp3; the reply's "file" is its path. */
    public String download(Map<String, Object> args) throws Catalog.Refusal {
        String id = Json.text(args.get("id"));
        if (!Text.isTrackId(id)) throw new Catalog.Refusal("Неверный запрос");
        String dirText = Json.text(args.get("dir"));
        Path dir;
        try {
            dir = Path.of(dirText);
        } catch (IllegalArgumentException e) {
            throw new Catalog.Refusal(BAD_FOLDER);
        }
        if (dirText.isEmpty() || !dir.isAbsolute() || !Files.isDirectory(dir) || !Files.isWritable(dir)) {
            throw new Catalog.Refusal(BAD_FOLDER);
        }
        Snapshot s = library.snapshot();
        Entry e = find(s, id, Json.text(args.get("title")), Json.text(args.get("artist")), Json.number(args.get("duration")));
        if (e == null) throw new Catalog.Refusal(NOT_FOUND);
        Path source = Path.of(e.path);
        if (!Files.isReadable(source)) {
            library.rescanSoon();
            // An unmounted music drive may come back; a deleted file will not.
            if (!rootPresent(source)) throw new Catalog.Refusal(NO_FOLDER);
            throw new Catalog.Refusal(FILE_GONE);
        }
        // "original": the player's audio cache, which plays every one of these formats
        // as it is (a lossless file stays lossless); only raw AAC is repackaged.
        boolean original = Boolean.TRUE.equals(args.get("original"));
        String extension = originalExtension(e.format);
        boolean copy = original ? !e.format.equals("aac") : e.format.equals("mp3") || e.format.equals("m4a");
        if (!original || !copy) extension = e.format.equals("mp3") ? "mp3" : "m4a";
        Path target = dir.resolve(Text.fileStem(id) + "." + extension);
        Path temp;
        try {
            temp = Files.createTempFile(dir, "." + Text.fileStem(id) + "-", ".part");
            PARTS.add(temp);
            try {
                // Readable like any file the user saves; the temporary file starts private.
                Files.setPosixFilePermissions(temp, java.nio.file.attribute.PosixFilePermissions.fromString("rw-r--r--"));
            } catch (IOException | UnsupportedOperationException ignored) {
                // Private stays private.
            }
        } catch (IOException ex) {
            throw new Catalog.Refusal(BAD_FOLDER);
        }
        try {
            if (copy) {
                try (FileChannel in = FileChannel.open(source, StandardOpenOption.READ);
                     FileChannel out = FileChannel.open(temp, StandardOpenOption.WRITE, StandardOpenOption.TRUNCATE_EXISTING)) {
                    long size = in.size(), at = 0;
                    while (at < size) {
                        long n = in.transferTo(at, size - at, out);
                        if (n <= 0) break;
                        at += n;
                    }
                    if (at != size) throw new IOException("short copy");
                    out.force(false);
                } catch (IOException ex) {
                    throw new Catalog.Refusal(NOT_SAVED);
                }
            } else {
                convert(source, temp, e.format.equals("aac"));
                syncConverted(temp);
            }
            try {
                try {
                    Files.move(temp, target, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
                } catch (AtomicMoveNotSupportedException ex) {
                    Files.move(temp, target, StandardCopyOption.REPLACE_EXISTING);
                }
            } catch (IOException ex) {
                throw new Catalog.Refusal(NOT_SAVED);
            }
        } finally {
            try {
                Files.deleteIfExists(temp);
            } catch (IOException ignored) {
                // Only a stray hidden part file is left.
            }
            PARTS.remove(temp);
        }
        return Json.write(Json.obj("file", target.toString()));
    }

    /**
     * Puts a converted file's bytes on the disk before it is renamed into place, so a
     * power cut after the rename cannot leave an empty or partial file under the
     * track's name.
     */
    static void syncConverted(Path file) throws Catalog.Refusal {
        try (FileChannel out = FileChannel.open(file, StandardOpenOption.WRITE)) {
            out.force(true);
        } catch (IOException ex) {
            throw new Catalog.Refusal(NOT_SAVED);
        }
    }

    /** The file extension a format keeps when it is copied as it is. */
    static String originalExtension(String format) {
        switch (format) {
            case "mp3": case "flac": case "ogg": case "opus": case "wav": return format;
            default: return "m4a";  // m4a, alac (in MP4) and aac (repackaged)
        }
    }

    private boolean rootPresent(Path source) {
        for (Path root : library.roots()) {
            if (source.startsWith(root)) return Library.present(root);
        }
        return true;
    }

    /** AAC in an MP4 container: a raw AAC stream is only repackaged, anything else encoded. */
    static void convert(Path source, Path temp, boolean alreadyAac) throws Catalog.Refusal {
        List<String> command = new ArrayList<>(List.of(Tools.ffmpeg(), "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                "-i", "file:" + source, "-map", "0:a:0", "-vn"));
        if (alreadyAac) command.addAll(List.of("-c:a", "copy"));
        else command.addAll(List.of("-c:a", "aac", "-b:a", "256k"));
        command.addAll(List.of("-movflags", "+faststart", "-f", "mp4", "file:" + temp));
        try {
            Process process = start(command);
            try (InputStream out = process.getInputStream()) {
                out.transferTo(OutputStream.nullOutputStream());
                if (!process.waitFor(30, TimeUnit.MINUTES) || process.exitValue() != 0) throw new Catalog.Refusal(NOT_CONVERTED);
            } finally {
                process.destroyForcibly();
            }
            if (Files.size(temp) == 0) throw new Catalog.Refusal(NOT_CONVERTED);
        } catch (IOException ex) {
            throw new Catalog.Refusal(NOT_CONVERTED);
        } catch (InterruptedException ex) {
            Thread.currentThread().interrupt();
            throw new Catalog.Refusal(NOT_CONVERTED);
        }
    }

}
