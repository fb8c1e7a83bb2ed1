package com.velmora.tandel.quenna.io.async.bench;

import jakarta.servlet.http.HttpServlet;
import jakarta.servlet.http.HttpServletRequest;
import jakarta.servlet.http.HttpServletResponse;
import java.io.BufferedInputStream;
import java.io.DataInputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import org.apache.catalina.Context;
import org.apache.catalina.LifecycleException;
import org.apache.catalina.connector.Connector;
import org.apache.catalina.startup.Tomcat;
import org.apache.coyote.http2.Http2Protocol;

/**
 * What a test case of an HTTP/2 suite does, over and over: start an embedded Tomcat on the NIO2
 * connector with HTTP/2, make one exchange on a new connection, stop Tomcat. Usage: {@code TomcatCycle
 * ROUNDS prior|upgrade closed|open}: HTTP/2 with prior knowledge or by an HTTP/1.1 upgrade; the client's
 * connection closed before the stop or left open through it. Prints the mean milliseconds of each
 * phase over the rounds after the first fifth, which warm up.
 */
public final class TomcatCycle {
    private static final byte[] PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n".getBytes(StandardCharsets.US_ASCII);
    /** GET / over http to 127.0.0.1, HPACK-coded from the static table and one literal. */
    private static final byte[] GET = {(byte) 0x82, (byte) 0x86, (byte) 0x84, 0x41, 9, '1', '2', '7', '.', '0', '.',
        '0', '.', '1'};
    private static final String UPGRADE = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade, HTTP2-Settings\r\n"
            + "Upgrade: h2c\r\nHTTP2-Settings: \r\n\r\n";
    private static final int SETTINGS = 4;
    private static final int HEADERS = 1;
    private static final int DATA = 0;
    private static final int END_STREAM = 1;
    private static final int ACK = 1;

    private TomcatCycle() {
    }

    /** Answers a short body to every GET. */
    private static final class Hello extends HttpServlet {
        private static final long serialVersionUID = 1L;

        @Override
        protected void doGet(HttpServletRequest request, HttpServletResponse response) throws IOException {
            response.getOutputStream().write("hi".getBytes(StandardCharsets.US_ASCII));
        }
    }

    private static byte[] frame(int type, int flags, int stream, byte[] payload) {
        byte[] f = new byte[9 + payload.length];
        f[0] = (byte) (payload.length >> 16);
        f[1] = (byte) (payload.length >> 8);
        f[2] = (byte) payload.length;
        f[3] = (byte) type;
        f[4] = (byte) flags;
        f[5] = (byte) (stream >> 24);
        f[6] = (byte) (stream >> 16);
        f[7] = (byte) (stream >> 8);
        f[8] = (byte) stream;
        System.arraycopy(payload, 0, f, 9, payload.length);
        return f;
    }

    /** One exchange on a new connection, its response on stream 1 read to its end; the connection stays open. */
    private static Socket exchange(int port, boolean upgrade) throws IOException {
        Socket socket = new Socket("127.0.0.1", port);
        socket.setTcpNoDelay(true);
        OutputStream out = socket.getOutputStream();
        DataInputStream in = new DataInputStream(new BufferedInputStream(socket.getInputStream()));
        if (upgrade) {
            out.write(UPGRADE.getBytes(StandardCharsets.US_ASCII));
            out.flush();
            skipHttp11Head(in);
            out.write(PREFACE);
            out.write(frame(SETTINGS, 0, 0, new byte[0]));
        } else {
            out.write(PREFACE);
            out.write(frame(SETTINGS, 0, 0, new byte[0]));
            out.write(frame(HEADERS, END_STREAM | 4, 1, GET));
        }
        out.flush();
        readToEndOfStream(in, out);
        return socket;
    }

    /** Reads up to the blank line that ends the 101 response. */
    private static void skipHttp11Head(DataInputStream in) throws IOException {
        int matched = 0;
        while (matched < 4) {
            int c = in.readUnsignedByte();
            matched = c == (matched % 2 == 0 ? '\r' : '\n') ? matched + 1 : c == '\r' ? 1 : 0;
        }
    }

    /** Frames until stream 1 ends, each SETTINGS acknowledged. */
    private static void readToEndOfStream(DataInputStream in, OutputStream out) throws IOException {
        while (true) {
            int length = in.readUnsignedByte() << 16 | in.readUnsignedShort();
            int type = in.readUnsignedByte();
            int flags = in.readUnsignedByte();
            int stream = in.readInt() & 0x7FFFFFFF;
            in.readFully(new byte[length]);
            if (type == SETTINGS && (flags & ACK) == 0) {
                out.write(frame(SETTINGS, ACK, 0, new byte[0]));
                out.flush();
            }
            if (stream == 1 && (type == HEADERS || type == DATA) && (flags & END_STREAM) != 0) {
                return;
            }
        }
    }

    private static Tomcat started(Path base) throws LifecycleException {
        Tomcat tomcat = new Tomcat();
        tomcat.setBaseDir(base.toString());
        Connector connector = new Connector("org.apache.coyote.http11.Http11Nio2Protocol");
        connector.setPort(0);
        connector.setProperty("address", "127.0.0.1");
        connector.addUpgradeProtocol(new Http2Protocol());
        tomcat.setConnector(connector);
        Context context = tomcat.addContext("", base.toString());
        Tomcat.addServlet(context, "hello", new Hello());
        context.addServletMapping("/", "hello");
        tomcat.start();
        return tomcat;
    }

    public static void main(String[] args) throws IOException, LifecycleException {
        if (args.length != 3) {
            throw new IllegalArgumentException("usage: TomcatCycle ROUNDS prior|upgrade closed|open");
        }
        int rounds = Integer.parseInt(args[0]);
        boolean upgrade = args[1].equals("upgrade");
        boolean openAtStop = args[2].equals("open");
        long start = 0;
        long request = 0;
        long stop = 0;
        Path base = Files.createTempDirectory("tomcat-cycle-");
        for (int i = 0; i < rounds; i++) {
            long t0 = System.nanoTime();
            Tomcat tomcat = started(base);
            long t1 = System.nanoTime();
            Socket socket = exchange(tomcat.getConnector().getLocalPort(), upgrade);
            if (!openAtStop) {
                socket.close();
            }
            long t2 = System.nanoTime();
            tomcat.stop();
            tomcat.destroy();
            long t3 = System.nanoTime();
            socket.close();
            if (i >= rounds / 5) {
                start += t1 - t0;
                request += t2 - t1;
                stop += t3 - t2;
            }
        }
        int counted = rounds - rounds / 5;
        System.out.printf("%s %s: start %.2f ms, exchange %.2f ms, stop %.2f ms, cycle %.2f ms (means of %d)%n",
                args[1], args[2], start / 1e6 / counted, request / 1e6 / counted, stop / 1e6 / counted,
                (start + request + stop) / 1e6 / counted, counted);
    }
}
