package lumitone.module;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

/** Runs ffprobe on a file its own parsers could not read; slow, so never on a warm start. */
final class Probe {
    private Probe() {}

    static Tags read(Path file) throws IOException {
        ProcessBuilder builder = new ProcessBuilder(List.of(
                Tools.ffprobe(), "-v", "error", "-print_format", "json", "-show_format", "-show_streams",
                "-select_streams", "a:0", "file:" + file.toAbsolutePath()));
        builder.redirectError(ProcessBuilder.Redirect.DISCARD);
        builder.redirectInput(ProcessBuilder.Redirect.from(new java.io.File("/dev/null")));
        Process process = builder.start();
        String text;
        try (InputStream out = process.getInputStream()) {
            text = new String(out.readNBytes(4 << 20), StandardCharsets.UTF_8);
            if (!process.waitFor(30, TimeUnit.SECONDS)) throw new IOException("ffprobe hangs");
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new IOException("interrupted", e);
        } finally {
            process.destroyForcibly();
        }
        Map<String, Object> root;
        try {
            root = Json.object(Json.parse(text));
        } catch (Json.Error e) {
            throw new IOException("ffprobe gave no JSON");
        }
        List<Object> streams = Json.array(root.get("streams"));
        if (streams.isEmpty()) throw new IOException("no audio stream");
        Map<String, Object> format = Json.object(root.get("format"));
        Tags tags = Tags.empty();
        tags.duration = parseDouble(Json.text(format.get("duration")));
        Map<String, Object> stream = Json.object(streams.get(0));
        if (tags.duration <= 0) tags.duration = parseDouble(Json.text(stream.get("duration")));
        // Ogg keeps its tags on the stream, the other containers on the format.
        for (Map<String, Object> source : List.of(Json.object(format.get("tags")), Json.object(stream.get("tags")))) {
            for (Map.Entry<String, Object> e : source.entrySet()) {
                String key = e.getKey().toUpperCase(java.util.Locale.ROOT).replace("_", "");
                tags.comment(key.equals("TRACK") ? "TRACKNUMBER" : key.equals("DISC") ? "DISCNUMBER" : key, Json.text(e.getValue()));
            }
        }
        tags.codec = Json.text(stream.get("codec_name")).equals("aac") ? "mp4a" : Json.text(stream.get("codec_name"));
        return tags;
    }

    static double parseDouble(String s) {
        try {
            return Double.parseDouble(s);
        } catch (NumberFormatException e) {
            return 0;
        }
    }
}
