package lumitone.module;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.file.Path;
import java.util.Base64;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

/**
 * Embedded covers as data: URLs. The page reaches the module only through the
 * bridge, so the picture travels inside the JSON; large ones are scaled down.
 */
public final class Covers {
    /** Pictures up to this size pass unchanged; larger ones are scaled. */
    public static final int PASS_LIMIT = 256 * 1024;
    /** Nothing larger than this is ever sent. */
    public static final int HARD_LIMIT = 512 * 1024;
    static final int SIDE = 600;

    private final Map<String, String> cache = new LinkedHashMap<>(64, 0.75f, true) {
        private static final long serialVersionUID = 1L;

        @Override
        protected boolean removeEldestEntry(Map.Entry<String, String> eldest) {
            return size() > 48;
        }
    };

    public String dataUrl(Entry e) {
        String key = e.path + "\n" + e.modified;
        synchronized (cache) {
            String hit = cache.get(key);
            if (hit != null) return hit;
        }
        String url = "";
        try {
            Tags tags = Tags.read(Path.of(e.path), true);
            if (tags.cover != null) url = dataUrl(tags.cover, tags.coverMime);
        } catch (IOException ignored) {
            // A file gone or damaged has no cover.
        }
        synchronized (cache) {
            cache.put(key, url);
        }
        return url;
    }

    static String dataUrl(byte[] image, String mime) {
        boolean web = mime.equals("image/jpeg") || mime.equals("image/png") || mime.equals("image/gif") || mime.equals("image/webp");
        if (!web || image.length > PASS_LIMIT) {
            image = scale(image);
            mime = "image/jpeg";
            if (image == null || image.length > HARD_LIMIT) return "";
        }
        return "data:" + mime + ";base64," + Base64.getEncoder().encodeToString(image);
    }

    /** The picture as a JPEG at most SIDE pixels wide, made by ffmpeg; null on failure. */
    static byte[] scale(byte[] image) {
        ProcessBuilder builder = new ProcessBuilder(List.of(Tools.ffmpeg(), "-nostdin", "-hide_banner", "-loglevel", "error",
                "-f", "image2pipe", "-i", "pipe:0", "-frames:v", "1",
                "-vf", "scale=w='min(" + SIDE + ",iw)':h=-2", "-c:v", "mjpeg", "-q:v", "4", "-f", "image2pipe", "pipe:1"));
        builder.redirectError(ProcessBuilder.Redirect.DISCARD);
        Process process;
        try {
            process = builder.start();
        } catch (IOException e) {
            return null;
        }
        Thread feeder = new Thread(() -> {
            try (OutputStream in = process.getOutputStream()) {
                in.write(image);
            } catch (IOException ignored) {
                // ffmpeg stopped reading: its exit status tells.
            }
        }, "cover-feed");
        feeder.setDaemon(true);
        feeder.start();
        try (InputStream out = process.getInputStream()) {
            byte[] result = out.readNBytes(HARD_LIMIT + 1);
            if (!process.waitFor(20, TimeUnit.SECONDS) || process.exitValue() != 0 || result.length == 0) return null;
            return result;
        } catch (IOException | InterruptedException e) {
            return null;
        } finally {
            process.destroyForcibly();
        }
    }
}
