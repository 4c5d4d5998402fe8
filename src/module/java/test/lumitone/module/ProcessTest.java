package lumitone.module;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.InputStream;
import java.io.OutputStream;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.TimeUnit;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The process contract, with MainKt run as a real child process. */
class ProcessTest {
    static Process launch(Path home, Path music) throws Exception {
        String java = Path.of(System.getProperty("java.home"), "bin", "java").toString();
        ProcessBuilder b = new ProcessBuilder(List.of(java, "-Xmx256m", "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1",
                "-cp", classPath(), "MainKt", home.toString()));
        b.environment().put("LUMI_MUSIC_DIRS", music.toString());
        b.redirectError(ProcessBuilder.Redirect.DISCARD);
        return b.start();
    }

    /** Starts the module as the player does with chosen folders; `env` null: LUMI_MUSIC_DIRS unset. */
    static Process launchWithFolders(Path home, String folders, String env) throws Exception {
        String java = Path.of(System.getProperty("java.home"), "bin", "java").toString();
        ProcessBuilder b = new ProcessBuilder(List.of(java, "-Xmx256m", "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1",
                "-cp", classPath(), "MainKt", "--folders=" + folders, home.toString()));
        b.environment().remove("LUMI_MUSIC_DIRS");
        if (env != null) b.environment().put("LUMI_MUSIC_DIRS", env);
        b.redirectError(ProcessBuilder.Redirect.DISCARD);
        return b.start();
    }

    /** Sends the token, reads the port line, and returns the value of one "/call". */
    static String callOnce(Process p, String token, String call) throws Exception {
        p.getOutputStream().write((token + "\n").getBytes(StandardCharsets.UTF_8));
        p.getOutputStream().flush();
        StringBuilder line = new StringBuilder();
        for (int c; (c = p.getInputStream().read()) != '\n';) {
            assertTrue(c >= 0, "no port line: " + line);
            line.append((char) c);
        }
        int port = Integer.parseInt(line.substring(5));
        try (Socket s = new Socket("127.0.0.1", port)) {
            byte[] body = call.getBytes(StandardCharsets.UTF_8);
            s.getOutputStream().write(("POST /call HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Token: " + token
                    + "\r\nContent-Length: " + body.length + "\r\n\r\n").getBytes(StandardCharsets.UTF_8));
            s.getOutputStream().write(body);
            String reply = new String(s.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            Object envelope = Json.parse(reply.substring(reply.indexOf("\r\n\r\n") + 4));
            return Json.text(Json.object(envelope).get("value"));
        }
    }

    @Test
    void foldersFromTheCommandLineUnlessTheEnvironmentNamesThem(@TempDir Path tmp) throws Exception {
        Path a = Files.createDirectories(tmp.resolve("a")), b = Files.createDirectories(tmp.resolve("b"));
        String folders = Json.write(List.of(a.toString(), b.toString()));
        String status = "{\"method\":\"api\",\"args\":{\"path\":\"/api/library/status\"}}";
        for (String env : new String[] {null, tmp.resolve("env").toString()}) {
            Process p = launchWithFolders(tmp.resolve("home"), folders, env);
            try {
                java.util.Map<String, Object> reply = Json.object(Json.parse(callOnce(p, "T", status)));
                List<String> paths = new java.util.ArrayList<>();
                for (Object f : Json.array(reply.get("folders"))) paths.add(Json.text(Json.object(f).get("path")));
                assertEquals(env == null ? List.of(a.toString(), b.toString()) : List.of(env), paths);
                assertEquals(env != null, reply.get("fromEnv"));
            } finally {
                p.getOutputStream().close();
                p.waitFor(30, TimeUnit.SECONDS);
                p.destroyForcibly();
            }
        }
    }

    /** Where the module's classes are (the console launcher's own class path says nothing of them). */
    static String classPath() throws Exception {
        return Path.of(Module.class.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
    }

    @Test
    void tokenInPortLineOutRunsUntilInputEnds(@TempDir Path tmp) throws Exception {
        Path home = tmp.resolve("cache/Lumi/helper");  // not there yet: the module makes it
        Path music = tmp.resolve("music");
        Files.createDirectories(music);
        Process p = launch(home, music);
        try {
            OutputStream in = p.getOutputStream();
            in.write("SECRET-TOKEN\n".getBytes(StandardCharsets.UTF_8));
            in.flush();
            InputStream out = p.getInputStream();
            StringBuilder line = new StringBuilder();
            for (int c; (c = out.read()) != '\n';) {
                assertTrue(c >= 0, "output ended before the port line: " + line);
                line.append((char) c);
            }
            assertTrue(line.toString().matches("PORT [1-9][0-9]*"), line.toString());
            int port = Integer.parseInt(line.substring(5));
            assertTrue(Files.isDirectory(home));

            // It answers on that port, with the token.
            try (Socket s = new Socket("127.0.0.1", port)) {
                byte[] body = "{\"method\":\"api\",\"args\":{\"path\":\"/api/search?q=x\"}}".getBytes(StandardCharsets.UTF_8);
                s.getOutputStream().write(("POST /call HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Token: SECRET-TOKEN\r\nContent-Length: "
                        + body.length + "\r\n\r\n").getBytes(StandardCharsets.UTF_8));
                s.getOutputStream().write(body);
                String reply = new String(s.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
                assertTrue(reply.startsWith("HTTP/1.1 200"), reply);
                assertTrue(reply.contains("\"ok\":true"), reply);
            }
            assertTrue(p.isAlive());
            in.close();  // the host's only stop signal
            assertTrue(p.waitFor(30, TimeUnit.SECONDS), "exits when its input ends");
            // Nothing was written after the port line.
            assertEquals(-1, out.read());
        } finally {
            p.destroyForcibly();
        }
    }
}
