package lumitone.module;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Base64;
import java.util.List;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

class CoversTest {
    @TempDir
    Path dir;

    static byte[] decoded(String url, String mime) {
        String prefix = "data:" + mime + ";base64,";
        assertTrue(url.startsWith(prefix), url.substring(0, Math.min(60, url.length())));
        return Base64.getDecoder().decode(url.substring(prefix.length()));
    }

    @Test
    void smallCoversPassLargeOnesAreScaledDown() throws Exception {
        Fixtures.needFfmpeg();
        Path small = Fixtures.cover(dir, "small.png", 64);
        Path music = dir.resolve("music");
        Path withSmall = Fixtures.make(music.resolve("small.mp3"), Fixtures.song().title("Small").seconds(0.5).cover(small));
        // Noise does not compress: a 1200 pixel square PNG of it is megabytes.
        Path big = dir.resolve("big.png");
        Fixtures.run(List.of(Tools.ffmpeg(), "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                "nullsrc=s=1200x1200,geq=random(1)*255:128:128", "-frames:v", "1", big.toString()));
        assertTrue(Files.size(big) > Covers.HARD_LIMIT);
        Path withBig = Fixtures.make(music.resolve("big.flac"), Fixtures.song().title("Big").seconds(0.5).cover(big));
        Path without = Fixtures.make(music.resolve("none.ogg"), Fixtures.song().title("None").seconds(0.5));

        Files.createDirectories(dir.resolve("home"));
        Library library = new Library(dir.resolve("home"), List.of(music));
        library.scan();
        Covers covers = new Covers();
        Catalog catalog = new Catalog(library, covers);
        Snapshot s = library.snapshot();
        Entry smallEntry = s.byPath().get(withSmall.toString());
        Entry bigEntry = s.byPath().get(withBig.toString());

        assertArrayEquals(Files.readAllBytes(small), decoded(covers.dataUrl(smallEntry), "image/png"));
        byte[] scaled = decoded(covers.dataUrl(bigEntry), "image/jpeg");
        assertTrue(scaled.length <= Covers.HARD_LIMIT, "bounded: " + scaled.length);
        assertEquals(0xFF, scaled[0] & 0xFF);
        assertEquals(0xD8, scaled[1] & 0xFF);
        assertEquals("", covers.dataUrl(s.byPath().get(without.toString())));

        // Through the API: by track, by album, by title and artist; none for unknown ids.
        String byTrack = Json.text(Json.object(Json.parse(catalog.answer("/api/cover?id=" + smallEntry.id))).get("cover"));
        assertArrayEquals(Files.readAllBytes(small), decoded(byTrack, "image/png"));
        String byAlbum = Json.text(Json.object(Json.parse(catalog.answer("/api/cover?id=" + smallEntry.albumId))).get("cover"));
        assertTrue(byAlbum.startsWith("data:image/"));
        String byName = Json.text(Json.object(Json.parse(catalog.answer("/api/cover?title=Small&artist=Artist"))).get("cover"));
        assertEquals(byTrack, byName);
        assertEquals("{\"cover\":\"\"}", catalog.answer("/api/cover?id=lc:nothing"));
    }
}
