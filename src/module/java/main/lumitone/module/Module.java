package lumitone.module;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;

/** The process contract: token in, port out, run until standard input closes. */
public final class Module {
    private Module() {}

    public static int run(String[] args, InputStream in, PrintStream out) throws IOException {
        if (args.length == 0) return 2;
        Path home = Path.of(args[args.length - 1]).toAbsolutePath();
        Files.createDirectories(home);
        String token = readLine(in);
        if (token == null || token.isEmpty()) return 2;

        // The saved index is read while the server starts (requests wait for it),
        // and the folders are walked behind it.
        Map<String, String> env = System.getenv();
        Library library = new Library(home, Library.defaultRoots(env, folders(args)), Library.fromEnv(env));
        library.keepCurrent(2000, 10 * 60 * 1000);
        Web web = new Web(token, library);
        int port = web.start();
        out.print("PORT " + port + "\n");
        out.flush();
        Media.cleanUpAtExit();
        // Nothing may reach standard output after the port line.
        System.setOut(new PrintStream(OutputStream.nullOutputStream()));

        byte[] buffer = new byte[4096];
        while (in.read(buffer) >= 0) {
            // The host writes nothing after the token; wait for the end of input.
        }
        return 0;
    }

    /**
     * The folders of "--folders=[JSON array of absolute paths]" before the home
     * folder; none when the option is absent or not such an array.
     */
    static List<Path> folders(String[] args) {
        for (int i = 0; i < args.length - 1; i++) {
            if (!args[i].startsWith("--folders=")) continue;
            try {
                List<Path> given = Library.paths(Json.parse(args[i].substring("--folders=".length())));
                return given == null ? List.of() : given;
            } catch (Json.Error e) {
                return List.of();
            }
        }
        return List.of();
    }

    /** One line of raw bytes up to "\n", decoded as UTF-8; null at end of input. */
    static String readLine(InputStream in) throws IOException {
        ByteArrayOutputStream line = new ByteArrayOutputStream();
        for (;;) {
            int b = in.read();
            if (b < 0) return line.size() == 0 ? null : line.toString(StandardCharsets.UTF_8).trim();
            if (b == '\n') return line.toString(StandardCharsets.UTF_8).trim();
            if (line.size() > 4096) return null;
            line.write(b);
        }
    }
}
