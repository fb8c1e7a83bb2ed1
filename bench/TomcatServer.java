package com.velmora.tandel.quenna.io.async.bench;

import jakarta.servlet.http.HttpServlet;
import jakarta.servlet.http.HttpServletRequest;
import jakarta.servlet.http.HttpServletResponse;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.Comparator;
import java.util.stream.Stream;
import org.apache.catalina.Context;
import org.apache.catalina.LifecycleException;
import org.apache.catalina.connector.Connector;
import org.apache.catalina.startup.Tomcat;
import org.apache.coyote.http2.Http2Protocol;

/**
 * Embedded Tomcat with its stock settings, for wrk and h2load. Usage: {@code TomcatServer nio2|nio [port
 * [h2]]}: the NIO2 connector (on whichever {@code AsynchronousChannelProvider} the JVM selects) or the
 * {@code Selector} one, on 127.0.0.1; with {@code h2}, HTTP/2 as well (cleartext, upgraded to or spoken
 * with prior knowledge). {@code /} answers 13 bytes, {@code /64k} 64 KiB. Runs until standard input ends.
 */
public final class TomcatServer {
    private static final byte[] SMALL = "Hello, world!".getBytes(StandardCharsets.US_ASCII);
    private static final byte[] LARGE = filled(64 * 1024);

    private TomcatServer() {
    }

    private static byte[] filled(int size) {
        byte[] body = new byte[size];
        Arrays.fill(body, (byte) 'x');
        return body;
    }

    /** Answers the same bytes to every GET. */
    private static final class Fixed extends HttpServlet {
        private static final long serialVersionUID = 1L;
        private final transient byte[] body;

        Fixed(byte[] body) {
            this.body = body;
        }

        @Override
        protected void doGet(HttpServletRequest request, HttpServletResponse response) throws IOException {
            response.setContentType("text/plain");
            response.setContentLength(body.length);
            response.getOutputStream().write(body);
        }
    }

    public static void main(String[] args) throws IOException, LifecycleException {
        String protocol = switch (args.length > 0 ? args[0] : "") {
            case "nio2" -> "org.apache.coyote.http11.Http11Nio2Protocol";
            case "nio" -> "org.apache.coyote.http11.Http11NioProtocol";
            default -> throw new IllegalArgumentException("usage: TomcatServer nio2|nio [port [h2]]");
        };
        Path base = Files.createTempDirectory("tomcat-bench-");
        Tomcat tomcat = new Tomcat();
        tomcat.setBaseDir(base.toString());
        Connector connector = new Connector(protocol);
        connector.setPort(args.length > 1 ? Integer.parseInt(args[1]) : 0);
        connector.setProperty("address", "127.0.0.1");
        if (args.length > 2 && args[2].equals("h2")) {
            connector.addUpgradeProtocol(new Http2Protocol());
        }
        tomcat.setConnector(connector);
        Context context = tomcat.addContext("", base.toString());
        Tomcat.addServlet(context, "small", new Fixed(SMALL));
        context.addServletMapping("/", "small");
        Tomcat.addServlet(context, "large", new Fixed(LARGE));
        context.addServletMapping("/64k", "large");
        tomcat.start();
        System.out.println("listening on 127.0.0.1:" + connector.getLocalPort());
        System.out.flush();
        while (System.in.read() >= 0) {
            // until standard input ends
        }
        tomcat.stop();
        tomcat.destroy();
        try (Stream<Path> files = Files.walk(base)) {
            files.sorted(Comparator.reverseOrder()).forEach(path -> path.toFile().delete());
        }
    }
}
