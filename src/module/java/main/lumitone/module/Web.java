package lumitone.module;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;

/**
 * The module's HTTP face on 127.0.0.1: "/call" (the host's remote calls) and
 * "/stream" (audio for the player). Every request must carry the run's token.
 */
public final class Web {
    private final byte[] token;
    private final Library library;
    private final Catalog catalog;
    private final Media media;
    private Http http;

    public Web(String token, Library library) {
        this.token = token.getBytes(StandardCharsets.UTF_8);
        this.library = library;
        this.catalog = new Catalog(library, new Covers());
        this.media = new Media(library);
    }

    /** Listens on a free loopback port and returns it. */
    public int start() throws IOException {
        // No lambdas before the port line: their first use costs start-up time.
        http = new Http(new Http.Handler() {
            @Override
            public void handle(Http.Exchange exchange) throws IOException {
                Web.this.handle(exchange);
            }
        });
        return http.start();
    }

    public void stop() {
        if (http != null) http.stop();
    }

    /**
     * Compares in time that depends only on the length of what was given, never on
     * where it first differs from the token.
     */
    boolean tokenOk(String given) {
        if (given == null || token.length == 0) return false;
        byte[] g = given.getBytes(StandardCharsets.UTF_8);
        int diff = g.length ^ token.length;
        for (int i = 0; i < g.length; i++) diff |= g[i] ^ token[i % token.length];
        return diff == 0;
    }

    void handle(Http.Exchange exchange) throws IOException {
        String path = exchange.path;
        String method = exchange.method;
        if (path.equals("/stream")) {
            Map<String, String> query = Catalog.query(exchange.query);
            if (!tokenOk(query.get("t"))) { exchange.empty(403); return; }
            if (!method.equals("GET") && !method.equals("HEAD")) { exchange.empty(405); return; }
            media.stream(exchange, query);
            return;
        }
        if (!tokenOk(exchange.header("X-Token"))) { exchange.empty(403); return; }
        if (!path.equals("/call")) { exchange.empty(404); return; }
        if (!method.equals("POST")) { exchange.empty(405); return; }
        Map<String, Object> reply;
        try {
            reply = call(new String(exchange.body, StandardCharsets.UTF_8));
        } catch (RuntimeException e) {
            reply = Json.obj("ok", false, "error", "Ошибка модуля музыки");
        }
        byte[] bytes = Json.write(reply).getBytes(StandardCharsets.UTF_8);
        exchange.setHeader("Content-Type", "application/json; charset=utf-8");
        exchange.send(200, bytes.length);
        exchange.body().write(bytes);
    }
    /** Runs one "/call" envelope and gives the reply envelope. */
    Map<String, Object> call(String text) {
        Map<String, Object> envelope;
        try {
            envelope = Json.object(Json.parse(text));
        } catch (Json.Error e) {
            return Json.obj("ok", false, "error", "Неверный запрос");
        }
        String method = Json.text(envelope.get("method"));
        Map<String, Object> args = Json.object(envelope.get("args"));
        try {
            String value;
            switch (method) {
                case "api": value = catalog.answer(Json.text(args.get("path"))); break;
                case "importMatch": value = Matcher.importMatch(library.snapshot(), Json.text(args.get("body"))); break;
                case "download": value = media.download(args); break;
                case "folders": {
                    List<Path> dirs = Library.paths(args.get("dirs"));
                    if (dirs == null) throw new Catalog.Refusal("Неверный запрос");
                    library.setRoots(dirs);
                    value = Json.write(library.status());
                    break;
                }
                case "rescan":
                    library.rescanSoon();
                    value = Json.write(library.status());
                    break;
                case "played":
                    try {
                        if (!library.plays.played(Json.text(args.get("id")), System.currentTimeMillis() / 1000)) {
                            throw new Catalog.Refusal("Неверный запрос");
                        }
                    } catch (java.io.IOException e) {
                        throw new Catalog.Refusal("Не удалось сохранить прослушивание");
                    }
                    value = "{}";
                    break;
                default: return Json.obj("ok", false, "error", "Неизвестный метод");
            }
            return Json.obj("ok", true, "value", value);
        } catch (Catalog.Refusal r) {
            return Json.obj("ok", false, "error", r.getMessage());
        }
    }

}
