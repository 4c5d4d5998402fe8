package lumitone.module;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.stream.Stream;

import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

class DownloadTest {
    @TempDir
    static Path dir;
    static Library library;
    static Media media;
    static final Map<String, Entry> byFormat = new HashMap<>();

    @BeforeAll
    static void library() throws Exception {
        Fixtures.needFfmpeg();
        Path music = dir.resolve("music");
        for (String ext : List.of("mp3", "m4a", "flac", "ogg", "opus", "wav", "aac")) {
            Fixtures.make(music.resolve("song." + ext), Fixtures.song().title("Song " + ext).seconds(2));
        }
        Files.createDirectories(dir.resolve("home"));
        library = new Library(dir.resolve("home"), List.of(music));
        library.scan();
        for (Entry e : library.snapshot().entries) byFormat.put(e.format, e);
        media = new Media(library);
    }

    static Map<String, Object> args(String id, Object dir) {
        return Json.obj("id", id, "title", "", "artist", "", "duration", 2, "dir", dir == null ? null : dir.toString());
    }

    static List<String> names(Path folder) throws Exception {
        try (Stream<Path> s = Files.list(folder)) {
            return s.map(p -> p.getFileName().toString()).sorted().toList();
        }
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource({
        // format, extension written, copied byte for byte, codec written
        "mp3,  mp3, true,  mp3",
        "m4a,  m4a, true,  aac",
        "aac,  m4a, false, aac",
        "flac, m4a, false, aac",
        "ogg,  m4a, false, aac",
        "opus, m4a, false, aac",
        "wav,  m4a, false, aac",
    })
    void writesFileStemDotM4aOrMp3(String format, String extension, boolean copied, String codec, @TempDir Path out) throws Exception {
        Entry e = byFormat.get(format);
        Map<String, Object> reply = Json.object(Json.parse(media.download(args(e.id, out))));
        Path file = out.resolve(Text.fileStem(e.id) + "." + extension);
        assertEquals(file.toString(), reply.get("file"));
        assertEquals(List.of(file.getFileName().toString()), names(out), "one file, no leftovers");
        if (copied) assertArrayEquals(Files.readAllBytes(Path.of(e.path)), Files.readAllBytes(file));
        assertEquals(codec, Fixtures.codec(file));
        assertEquals(2.0, Tags.read(file, false).duration, 0.15);
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource({
        // format, extension written, copied byte for byte, codec written
        "mp3,  mp3,  true,  mp3",
        "m4a,  m4a,  true,  aac",
        "aac,  m4a,  false, aac",
        "flac, flac, true,  flac",
        "ogg,  ogg,  true,  vorbis",
        "opus, opus, true,  opus",
        "wav,  wav,  true,  pcm_s16le",
    })
    void theOriginalKeepsItsFormat(String format, String extension, boolean copied, String codec, @TempDir Path out) throws Exception {
        Entry e = byFormat.get(format);
        Map<String, Object> request = args(e.id, out);
        request.put("original", true);
        Map<String, Object> reply = Json.object(Json.parse(media.download(request)));
        Path file = out.resolve(Text.fileStem(e.id) + "." + extension);
        assertEquals(file.toString(), reply.get("file"));
        assertEquals(List.of(file.getFileName().toString()), names(out), "one file, no leftovers");
        if (copied) assertArrayEquals(Files.readAllBytes(Path.of(e.path)), Files.readAllBytes(file));
        assertEquals(codec, Fixtures.codec(file));
    }

    @Test
    void stemFollowsTheRequestedIdAndReplacesAWholeOldFile(@TempDir Path out) throws Exception {
        Entry e = byFormat.get("mp3");
        // A track of another service that is this song in the library: saved under its own id.
        Map<String, Object> a = Json.obj("id", "ym:777-x", "title", "Song mp3", "artist", "Artist", "duration", 2, "dir", out.toString());
        Path file = out.resolve("ym_777-x.mp3");
        Files.writeString(file, "old partial content");
        assertEquals(file.toString(), Json.object(Json.parse(media.download(a))).get("file"));
        assertArrayEquals(Files.readAllBytes(Path.of(e.path)), Files.readAllBytes(file));
        assertEquals(List.of("ym_777-x.mp3"), names(out));
    }

    @Test
    void badRequestsAreRefusedAndWriteNothing(@TempDir Path out) throws Exception {
        Entry e = byFormat.get("mp3");
        Path aFile = out.resolve("plain.txt");
        Files.writeString(aFile, "x");
        Object[][] cases = {
            {e.id, "relative/folder", Media.BAD_FOLDER},
            {e.id, out.resolve("missing"), Media.BAD_FOLDER},
            {e.id, aFile, Media.BAD_FOLDER},
            {e.id, null, Media.BAD_FOLDER},
            {"lc:AAAAAAAAAAAAAAAAAAAAAA", out, Media.NOT_FOUND},
            {"lc:../../x", out, "Неверный запрос"},
            {"../etc", out, "Неверный запрос"},
        };
        for (Object[] c : cases) {
            Catalog.Refusal r = assertThrows(Catalog.Refusal.class, () -> media.download(args((String) c[0], c[1])), String.valueOf(c[1]));
            assertEquals(c[2], r.getMessage());
            assertFalse(r.getMessage().contains("связи"), "no retry can help: " + r.getMessage());
        }
        assertEquals(List.of("plain.txt"), names(out));
    }

    @Test
    void aConvertedFileIsSyncedBeforeItsRenameOrRefused(@TempDir Path out) throws Exception {
        Path part = out.resolve(".x-1.part");
        Files.writeString(part, "converted bytes");
        Media.syncConverted(part);
        assertEquals("converted bytes", Files.readString(part));
        // A part file that is gone (a full or vanished disk) is not renamed as if saved.
        Catalog.Refusal r = assertThrows(Catalog.Refusal.class, () -> Media.syncConverted(out.resolve(".gone.part")));
        assertEquals(Media.NOT_SAVED, r.getMessage());
    }

    @Test
    void aVanishedMusicFolderAsksForARetry(@TempDir Path root, @TempDir Path out) throws Exception {
        Path song = Fixtures.make(root.resolve("song.wav"), Fixtures.song().title("Away").seconds(0.5));
        Files.createDirectories(dir.resolve("home2"));
        Library away = new Library(dir.resolve("home2"), List.of(root));
        away.scan();
        String id = away.snapshot().entries.get(0).id;
        Media m = new Media(away);
        Files.delete(song);
        // The folder is empty, as an unmounted drive leaves it: a retry may help.
        Catalog.Refusal gone = assertThrows(Catalog.Refusal.class, () -> m.download(args(id, out)));
        assertEquals(Media.NO_FOLDER, gone.getMessage());
        assertTrue(gone.getMessage().contains("связи"));
        // The folder has other files: this one is simply gone.
        Files.writeString(root.resolve("other.txt"), "x");
        assertEquals(Media.FILE_GONE, assertThrows(Catalog.Refusal.class, () -> m.download(args(id, out))).getMessage());
        assertEquals(List.of(), names(out));
    }
}
