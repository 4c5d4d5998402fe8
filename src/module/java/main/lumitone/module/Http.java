package lumitone.module;

import java.io.BufferedInputStream;
import java.io.BufferedOutputStream;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.net.SocketTimeoutException;
import java.nio.charset.StandardCharsets;
import java.util.LinkedHashMap;
import java.util.Locale;
import java.util.Map;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.SynchronousQueue;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * A small HTTP/1.1 server for loopback use. The request line is read as UTF-8,
 * so a query with letters left unescaped (as the host may send them) is taken
 * as it is; keep-alive, fixed-length and chunked bodies, HEAD.
 */
public final class Http {
    public interface Handler {
        void handle(Exchange exchange) throws IOException;
    }

    static final int MAX_HEAD = 64 * 1024;
    static final int MAX_BODY = 16 << 20;
    static final int IDLE_MILLIS = 120_000;

    private final Handler handler;
    private ServerSocket socket;
    private ExecutorService pool;

    public Http(Handler handler) { this.handler = handler; }

    /** Listens on 127.0.0.1 on a free port and returns the port. */
    public int start() throws IOException {
        socket = new ServerSocket();
        socket.bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0), 64);
        AtomicInteger count = new AtomicInteger();
        // Streams hold a connection for a whole song; calls come beside them.
        pool = new ThreadPoolExecutor(0, 64, 30, TimeUnit.SECONDS, new SynchronousQueue<>(), new ThreadFactory() {
            @Override
            public Thread newThread(Runnable r) {
                Thread t = new Thread(r, "http-" + count.incrementAndGet());
                t.setDaemon(true);
                return t;
            }
        });
        Thread acceptor = new Thread(new Runnable() {
            @Override
            public void run() {
                accept();
            }
        }, "http-accept");
        acceptor.setDaemon(true);
        acceptor.start();
        return socket.getLocalPort();
    }

    public void stop() {
        try {
            socket.close();
        } catch (IOException ignored) {
            // Closing anyway.
        }
        pool.shutdownNow();
    }

    private void accept() {
        while (!socket.isClosed()) {
            Socket client;
            try {
                client = socket.accept();
            } catch (IOException e) {
                continue;
            }
            try {
                pool.execute(new Runnable() {
                    @Override
                    public void run() {
                        serve(client);
                    }
                });
            } catch (java.util.concurrent.RejectedExecutionException e) {
                close(client);  // more connections than threads: the client may try again
            }
        }
    }

    static void close(Socket s) {
        try {
            s.close();
        } catch (IOException ignored) {
            // Gone already.
        }
    }

    private void serve(Socket client) {
        try (client) {
            client.setTcpNoDelay(true);
            client.setSoTimeout(IDLE_MILLIS);
            InputStream in = new BufferedInputStream(client.getInputStream(), 16 * 1024);
            OutputStream out = new BufferedOutputStream(client.getOutputStream(), 64 * 1024);
            for (;;) {
                Exchange exchange;
                try {
                    exchange = Exchange.read(in, out);
                } catch (SocketTimeoutException e) {
                    return;
                } catch (BadRequest e) {
                    Exchange.plain(out, e.status);
                    return;
                }
                if (exchange == null) return;
                handler.handle(exchange);
                if (!exchange.finish()) return;
            }
        } catch (IOException | RuntimeException e) {
            // The client went away or sent garbage: drop the connection.
        }
    }

    static final class BadRequest extends IOException {
        private static final long serialVersionUID = 1L;
        final int status;

        BadRequest(int status) {
            super("bad request " + status);
            this.status = status;
        }
    }

    /** One request and its response. */
    public static final class Exchange {
        public final String method;
        public final String path;
        /** The query after "?", as sent (percent-escapes not decoded); "" when none. */
        public final String query;
        private final Map<String, String> requestHeaders;
        public final byte[] body;
        private final boolean keepAlive;
        private final OutputStream out;
        private final Map<String, String> responseHeaders = new LinkedHashMap<>();
        private boolean sent;
        private boolean chunked;
        private long remaining;
        private boolean broken;
        private OutputStream bodyStream;

        private Exchange(String method, String target, Map<String, String> headers, byte[] body, boolean keepAlive, OutputStream out) {
            this.method = method;
            int q = target.indexOf('?');
            this.path = q < 0 ? target : target.substring(0, q);
            this.query = q < 0 ? "" : target.substring(q + 1);
            this.requestHeaders = headers;
            this.body = body;
            this.keepAlive = keepAlive;
            this.out = out;
        }

        public String header(String name) { return requestHeaders.get(name.toLowerCase(Locale.ROOT)); }

        public void setHeader(String name, String value) { responseHeaders.put(name, value); }

        public boolean head() { return method.equals("HEAD"); }

        static String line(InputStream in, boolean first) throws IOException {
            ByteArrayOutputStream line = new ByteArrayOutputStream(128);
            for (;;) {
                int b = in.read();
                if (b < 0) {
                    if (first && line.size() == 0) return null;
                    throw new IOException("end of stream in request head");
                }
                if (b == '\n') break;
                if (line.size() >= MAX_HEAD) throw new BadRequest(431);
                line.write(b);
            }
            byte[] bytes = line.toByteArray();
            int n = bytes.length;
            if (n > 0 && bytes[n - 1] == '\r') n--;
            return new String(bytes, 0, n, StandardCharsets.UTF_8);
        }

        static Exchange read(InputStream in, OutputStream out) throws IOException {
            String requestLine = line(in, true);
            while (requestLine != null && requestLine.isEmpty()) requestLine = line(in, true);
            if (requestLine == null) return null;
            String[] parts = requestLine.split(" ");
            if (parts.length != 3 || !parts[1].startsWith("/")) throw new BadRequest(400);
            String method = parts[0].toUpperCase(Locale.ROOT);
            String version = parts[2];
            Map<String, String> headers = new LinkedHashMap<>();
            int total = 0;
            for (;;) {
                String h = line(in, false);
                if (h.isEmpty()) break;
                total += h.length();
                if (total > MAX_HEAD) throw new BadRequest(431);
                int colon = h.indexOf(':');
                if (colon <= 0) throw new BadRequest(400);
                headers.putIfAbsent(h.substring(0, colon).trim().toLowerCase(Locale.ROOT), h.substring(colon + 1).trim());
            }
            byte[] body;
            String te = headers.get("transfer-encoding");
            if (te != null && te.toLowerCase(Locale.ROOT).contains("chunked")) {
                body = chunks(in);
            } else {
                long length = 0;
                String cl = headers.get("content-length");
                if (cl != null) {
                    try {
                        length = Long.parseLong(cl);
                    } catch (NumberFormatException e) {
                        throw new BadRequest(400);
                    }
                }
                if (length < 0) throw new BadRequest(400);
                if (length > MAX_BODY) throw new BadRequest(413);
                body = in.readNBytes((int) length);
                if (body.length != length) throw new IOException("short body");
            }
            String connection = headers.getOrDefault("connection", "").toLowerCase(Locale.ROOT);
            boolean keepAlive = version.equals("HTTP/1.1") ? !connection.contains("close") : connection.contains("keep-alive");
            return new Exchange(method, parts[1], headers, body, keepAlive, out);
        }

        static byte[] chunks(InputStream in) throws IOException {
            ByteArrayOutputStream body = new ByteArrayOutputStream();
            for (;;) {
                String size = line(in, false);
                int semi = size.indexOf(';');
                int n;
                try {
                    n = Integer.parseInt((semi < 0 ? size : size.substring(0, semi)).trim(), 16);
                } catch (NumberFormatException e) {
                    throw new BadRequest(400);
                }
                if (n < 0 || body.size() + n > MAX_BODY) throw new BadRequest(413);
                if (n == 0) {
                    while (!line(in, false).isEmpty()) { /* trailers */ }
                    return body.toByteArray();
                }
                byte[] chunk = in.readNBytes(n);
                if (chunk.length != n) throw new IOException("short chunk");
                body.write(chunk);
                line(in, false);
            }
        }

        static String reason(int status) {
            switch (status) {
                case 200: return "OK";
                case 206: return "Partial Content";
                case 400: return "Bad Request";
                case 403: return "Forbidden";
                case 404: return "Not Found";
                case 405: return "Method Not Allowed";
                case 413: return "Payload Too Large";
                case 416: return "Range Not Satisfiable";
                case 431: return "Request Header Fields Too Large";
                default: return status >= 500 ? "Internal Server Error" : "Status";
            }
        }

        static void plain(OutputStream out, int status) throws IOException {
            out.write(("HTTP/1.1 " + status + " " + reason(status) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                    .getBytes(StandardCharsets.ISO_8859_1));
            out.flush();
        }

        /**
         * Sends the status and headers. length &ge; 0: a body of exactly that many
         * bytes follows (none for HEAD, though Content-Length still says it);
         * length &lt; 0: a body of unknown length follows, sent in chunks.
         */
        public void send(int status, long length) throws IOException {
            if (sent) throw new IllegalStateException("response already sent");
            sent = true;
            StringBuilder head = new StringBuilder();
            head.append("HTTP/1.1 ").append(status).append(' ').append(reason(status)).append("\r\n");
            for (Map.Entry<String, String> h : responseHeaders.entrySet()) {
                head.append(h.getKey()).append(": ").append(h.getValue()).append("\r\n");
            }
            if (length >= 0) {
                head.append("Content-Length: ").append(length).append("\r\n");
                remaining = head() ? 0 : length;
            } else if (!head()) {
                head.append("Transfer-Encoding: chunked\r\n");
                chunked = true;
            }
            if (!keepAlive) head.append("Connection: close\r\n");
            head.append("\r\n");
            out.write(head.toString().getBytes(StandardCharsets.UTF_8));
            out.flush();
        }

        /** Sends a status with no body. */
        public void empty(int status) throws IOException { send(status, 0); }

        /** The response body; send() first. */
        public OutputStream body() {
            if (bodyStream != null) return bodyStream;
            bodyStream = new OutputStream() {
                @Override
                public void write(int b) throws IOException { write(new byte[] {(byte) b}, 0, 1); }

                @Override
                public void write(byte[] b, int off, int len) throws IOException {
                    if (len == 0 || head()) return;
                    try {
                        if (chunked) {
                            out.write((Integer.toHexString(len) + "\r\n").getBytes(StandardCharsets.ISO_8859_1));
                            out.write(b, off, len);
                            out.write('\r');
                            out.write('\n');
                        } else {
                            if (len > remaining) throw new IOException("body longer than announced");
                            out.write(b, off, len);
                            remaining -= len;
                        }
                    } catch (IOException e) {
                        broken = true;
                        throw e;
                    }
                }

                @Override
                public void flush() throws IOException { out.flush(); }

                @Override
                public void close() throws IOException { out.flush(); }
            };
            return bodyStream;
        }

        /** Ends the response; true when the connection can take another request. */
        boolean finish() throws IOException {
            if (!sent) send(500, 0);
            if (broken) return false;
            if (chunked) out.write("0\r\n\r\n".getBytes(StandardCharsets.ISO_8859_1));
            out.flush();
            return keepAlive && remaining == 0;
        }
    }
}
