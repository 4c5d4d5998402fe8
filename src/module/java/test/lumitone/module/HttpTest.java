package lumitone.module;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;

import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The module's HTTP layer over real sockets, against a library of real files. */
class HttpTest {
    static final String TOKEN = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
    @TempDir
    static Path dir;
    static Web web;
    static int port;
    static Library library;
    static Map<String, Entry> byFormat = new LinkedHashMap<>();

    @BeforeAll
    static void start() throws Exception {
        Fixtures.needFfmpeg();
        Path music = dir.resolve("music");
        for (String ext : List.of("mp3", "m4a", "flac", "ogg", "opus", "wav")) {
            Fixtures.make(music.resolve("Песни/" + ext + " song." + ext), Fixtures.song().title("Тон " + ext).artist("Генератор").seconds(1.5));
        }
        Path home = dir.resolve("home");
        Files.createDirectories(home);
        library = new Library(home, List.of(music));
        library.scan();
        for (Entry e : library.snapshot().entries) byFormat.put(e.format, e);
        web = new Web(TOKEN, library);
        port = web.start();
    }

    @AfterAll
    static void stop() {
        if (web != null) web.stop();
    }

    record Reply(int status, Map<String, String> headers, byte[] body) {
        String header(String name) { return headers.get(name.toLowerCase(Locale.ROOT)); }

        String text() { return new String(body, StandardCharsets.UTF_8); }
    }

    /** One request on a fresh connection, read to its end. */
    static Reply raw(String head, byte[] body) throws IOException {
        try (Socket s = new Socket("127.0.0.1", port)) {
            s.setSoTimeout(30_000);
            OutputStream out = s.getOutputStream();
            out.write(head.getBytes(StandardCharsets.UTF_8));
            if (body != null) out.write(body);
            out.flush();
            byte[] all = s.getInputStream().readAllBytes();
            return parse(all, head.startsWith("HEAD"));
        }
    }

    static Reply parse(byte[] all, boolean head) {
        String text = new String(all, StandardCharsets.ISO_8859_1);
        int end = text.indexOf("\r\n\r\n");
        assertTrue(end > 0, "a response head: " + text);
        String[] lines = text.substring(0, end).split("\r\n");
        int status = Integer.parseInt(lines[0].split(" ")[1]);
        Map<String, String> headers = new LinkedHashMap<>();
        for (int i = 1; i < lines.length; i++) {
            int colon = lines[i].indexOf(':');
            headers.put(lines[i].substring(0, colon).trim().toLowerCase(Locale.ROOT), lines[i].substring(colon + 1).trim());
        }
        byte[] body = Arrays.copyOfRange(all, end + 4, all.length);
        if ("chunked".equals(headers.get("transfer-encoding"))) body = dechunk(body);
        return new Reply(status, headers, body);
    }

    static byte[] dechunk(byte[] b) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        int at = 0;
        for (;;) {
            int eol = at;
            while (b[eol] != '\r') eol++;
            int n = Integer.parseInt(new String(b, at, eol - at, StandardCharsets.ISO_8859_1), 16);
            if (n == 0) return out.toByteArray();
            out.write(b, eol + 2, n);
            at = eol + 2 + n + 2;
        }
    }

    static Reply get(String target, String... headers) throws IOException {
        return raw("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + String.join("", headers) + "\r\n", null);
    }

    static Reply call(String token, String json) throws IOException {
        byte[] body = json.getBytes(StandardCharsets.UTF_8);
        String auth = token == null ? "" : "X-Token: " + token + "\r\n";
        return raw("POST /call HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + auth + "Content-Length: " + body.length + "\r\n\r\n", body);
    }

    static String stream(Entry e, String other) {
        return "/stream?t=" + TOKEN + "&id=" + e.id + "&title=x&artist=y&duration=1&other=" + other + "&n=1";
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource({
        "no token, ",
        "wrong token, 0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F8",
        "token prefix, 0F1E2D3C",
        "empty token, ''",
    })
    void callsWithoutTheTokenGet403AndNoData(String name, String token) throws Exception {
        Reply reply = call(token, "{\"method\":\"api\",\"args\":{\"path\":\"/api/search?q=тон\"}}");
        assertEquals(403, reply.status(), name);
        assertEquals(0, reply.body().length);
        Entry e = byFormat.get("mp3");
        String t = token == null ? "" : "t=" + token + "&";
        Reply s = get("/stream?" + t + "id=" + e.id + "&other=0&n=1");
        assertEquals(403, s.status());
        assertEquals(0, s.body().length);
        // Other paths too: nothing is told without the token.
        assertEquals(403, get("/nothing").status());
    }

    @Test
    void callEnvelopes() throws Exception {
        Reply ok = call(TOKEN, "{\"method\":\"api\",\"args\":{\"path\":\"/api/search?q=%D1%82%D0%BE%D0%BD\"}}");
        assertEquals(200, ok.status());
        Map<String, Object> envelope = Json.object(Json.parse(ok.text()));
        assertEquals(true, envelope.get("ok"));
        Map<String, Object> value = Json.object(Json.parse(Json.text(envelope.get("value"))));
        assertEquals(6, Json.array(value.get("tracks")).size());

        Map<String, Object> unknown = Json.object(Json.parse(call(TOKEN, "{\"method\":\"fly\",\"args\":{}}").text()));
        assertEquals(false, unknown.get("ok"));
        assertTrue(Json.text(unknown.get("error")).length() > 0);
        Map<String, Object> broken = Json.object(Json.parse(call(TOKEN, "{nope").text()));
        assertEquals(false, broken.get("ok"));
        Map<String, Object> badPath = Json.object(Json.parse(call(TOKEN, "{\"method\":\"api\",\"args\":{\"path\":\"/etc/passwd\"}}").text()));
        assertEquals(false, badPath.get("ok"));
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource({"mp3, audio/mpeg", "m4a, audio/mp4", "flac, audio/flac", "ogg, audio/ogg", "opus, audio/ogg; codecs=opus", "wav, audio/wav"})
    void wholeFileWithItsTypeAndLength(String format, String type) throws Exception {
        Entry e = byFormat.get(format);
        byte[] file = Files.readAllBytes(Path.of(e.path));
        Reply r = get(stream(e, "0"));
        assertEquals(200, r.status());
        assertEquals(type, r.header("Content-Type"));
        assertEquals("bytes", r.header("Accept-Ranges"));
        assertEquals(Long.toString(file.length), r.header("Content-Length"));
        assertArrayEquals(file, r.body());
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', value = {
        // Range header | status | first byte | last byte (file of length L: -1 is L-1, -10 is L-10)
        "bytes=0-99 | 206 | 0 | 99",
        "bytes=100- | 206 | 100 | -1",
        "bytes=-10 | 206 | -10 | -1",
        "bytes=5-5 | 206 | 5 | 5",
        "bytes=0-99999999 | 206 | 0 | -1",
        "bytes=0-1,5-6 | 200 | 0 | -1",
        "items=0-1 | 200 | 0 | -1",
    })
    void rangesAnswer206WithTheirBytes(String range, int status, long first, long last) throws Exception {
        Entry e = byFormat.get("flac");
        byte[] file = Files.readAllBytes(Path.of(e.path));
        long from = first < 0 ? file.length + first : first;
        long to = last < 0 ? file.length + last + 1 - 1 : last;
        if (last == -1) to = file.length - 1;
        Reply r = get(stream(e, "0"), "Range: " + range + "\r\n");
        assertEquals(status, r.status());
        assertArrayEquals(Arrays.copyOfRange(file, (int) from, (int) to + 1), r.body());
        assertEquals(Long.toString(to - from + 1), r.header("Content-Length"));
        if (status == 206) assertEquals("bytes " + from + "-" + to + "/" + file.length, r.header("Content-Range"));
    }

    @Test
    void unsatisfiableRangeGets416() throws Exception {
        Entry e = byFormat.get("mp3");
        long size = Files.size(Path.of(e.path));
        for (String range : List.of("bytes=" + size + "-", "bytes=" + (size + 100) + "-" + (size + 200), "bytes=-0")) {
            Reply r = get(stream(e, "0"), "Range: " + range + "\r\n");
            assertEquals(416, r.status(), range);
            assertEquals("bytes */" + size, r.header("Content-Range"));
            assertEquals(0, r.body().length);
        }
    }

    @Test
    void headGivesTheHeadersOnly() throws Exception {
        Entry e = byFormat.get("ogg");
        Reply r = raw("HEAD " + stream(e, "0") + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", null);
        assertEquals(200, r.status());
        assertEquals(Long.toString(Files.size(Path.of(e.path))), r.header("Content-Length"));
        assertEquals(0, r.body().length);
    }

    @Test
    void unknownIdsAreNotServedButTheSameSongFromElsewhereIs() throws Exception {
        assertEquals(404, get("/stream?t=" + TOKEN + "&id=lc:AAAAAAAAAAAAAAAAAAAAAA&title=nope&other=0&n=1").status());
        assertEquals(404, get("/stream?t=" + TOKEN + "&id=../../etc/passwd&other=0&n=1").status());
        // A track of another service, found by title and artist, sent unescaped as UTF-8.
        Entry wav = byFormat.get("wav");
        Reply r = get("/stream?t=" + TOKEN + "&id=ym:12345&title=Тон%20wav&artist=Генератор&duration=1&other=0&n=2");
        assertEquals(200, r.status());
        assertArrayEquals(Files.readAllBytes(Path.of(wav.path)), r.body());
    }

    @Test
    void otherSourceIsAnMp3MadeByFfmpeg() throws Exception {
        Entry e = byFormat.get("opus");
        Reply r = get(stream(e, "1"));
        assertEquals(200, r.status());
        assertEquals("audio/mpeg", r.header("Content-Type"));
        Path out = dir.resolve("other.mp3");
        Files.write(out, r.body());
        assertEquals("mp3", Fixtures.codec(out));
        assertEquals(1.5, Tags.read(out, false).duration, 0.15);
    }

    @ParameterizedTest(name = "start={0}")
    @CsvSource({
        "0.75, 0.75",
        "-3, 1.5",
        "99, 0",
    })
    void otherSourceStartsWhereAsked(String start, double left) throws Exception {
        Entry e = byFormat.get("opus");
        Reply r = get(stream(e, "1") + "&start=" + start);
        assertEquals(200, r.status());
        Path out = dir.resolve("other-from.mp3");
        Files.write(out, r.body());
        // Kept within the track: before its start is its start, past its end nothing is left.
        assertEquals(left, r.body().length < 1000 ? 0 : Tags.read(out, false).duration, 0.15);
    }

    @ParameterizedTest(name = "start={0}")
    @CsvSource({"abc", "NaN", "Infinity", "1e"})
    void otherSourceRefusesAStartThatIsNoNumber(String start) throws Exception {
        Reply r = get(stream(byFormat.get("opus"), "1") + "&start=" + start);
        assertEquals(400, r.status());
    }

    @Test
    void aClientLeavingMidStreamEndsFfmpeg() throws Exception {
        Entry e = Library.read(dir, Fixtures.make(dir.resolve("long/long.flac"), Fixtures.song().seconds(120)), "flac",
                0, 0);
        e = library.snapshot().byId.getOrDefault(e.id, e);
        // Put the long file in the library served.
        List<Entry> all = new java.util.ArrayList<>(library.snapshot().entries);
        all.add(e);
        library.use(new Snapshot(all, List.of()));
        long before = ffmpegCount();
        try (Socket s = new Socket("127.0.0.1", port)) {
            s.getOutputStream().write(("GET " + stream(e, "1") + " HTTP/1.1\r\nHost: x\r\n\r\n").getBytes(StandardCharsets.UTF_8));
            InputStream in = s.getInputStream();
            assertTrue(in.read(new byte[1000]) > 0);
            assertTrue(ffmpegCount() > before, "transcoding runs");
        }
        long end = System.nanoTime() + 30_000_000_000L;
        while (ffmpegCount() > before && System.nanoTime() < end) Thread.sleep(100);
        assertEquals(before, ffmpegCount(), "ffmpeg ended with the client");
    }

    static long ffmpegCount() {
        return ProcessHandle.current().descendants().filter(p -> p.info().command().orElse("").endsWith("ffmpeg")).count();
    }

    @Test
    void keepAliveServesSeveralRequestsOnOneConnection() throws Exception {
        Entry e = byFormat.get("wav");
        try (Socket s = new Socket("127.0.0.1", port)) {
            s.setSoTimeout(30_000);
            OutputStream out = s.getOutputStream();
            InputStream in = s.getInputStream();
            for (int i = 0; i < 3; i++) {
                out.write(("GET " + stream(e, "0") + " HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9\r\n\r\n").getBytes(StandardCharsets.UTF_8));
                out.flush();
                byte[] head = new byte[0];
                ByteArrayOutputStream got = new ByteArrayOutputStream();
                while (!got.toString(StandardCharsets.ISO_8859_1).contains("\r\n\r\n")) got.write(in.read());
                head = got.toByteArray();
                assertTrue(new String(head, StandardCharsets.ISO_8859_1).startsWith("HTTP/1.1 206"));
                assertEquals(10, in.readNBytes(10).length);
            }
        }
    }
}
