import com.sun.net.httpserver.HttpServer;

import java.io.InputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;

// The floor of the music module's start-up: a bare JDK HttpServer on a free loopback
// port that reads the token line, prints its port and runs until its input ends,
// started exactly as the module is. It serves nothing.
public final class BarePort {
    private BarePort() {}

    public static void main(String[] args) throws Exception {
        InputStream in = System.in;
        for (int b = in.read(); b >= 0 && b != '\n'; b = in.read()) {
            // the token: read and ignored
        }
        HttpServer server = HttpServer.create(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0), 16);
        server.createContext("/", exchange -> {
            exchange.sendResponseHeaders(403, -1);
            exchange.close();
        });
        server.start();
        System.out.print("PORT " + server.getAddress().getPort() + "\n");
        System.out.flush();
        byte[] buffer = new byte[4096];
        while (in.read(buffer) >= 0) {
            // until the end of input
        }
        System.exit(0);
    }
}
