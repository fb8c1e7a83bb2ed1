package com.velmora.tandel.quenna.io.async.bench;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;

/**
 * The benchmark's servers as most Java code would write them today: a virtual thread per connection
 * on a blocking {@link Socket}. Usage: {@code VirtualThreadServer MODE [port [threads]]}, MODE
 * {@code echo} (sends back what it reads) or {@code http} (answers every request, up to its blank line,
 * with the same short response, pipelined requests in order). The virtual threads run on as many
 * carrier threads as threads says. Listens on 127.0.0.1, prints "listening on 127.0.0.1:PORT" and
 * runs until standard input ends. Needs JDK 21 or later.
 */
public final class VirtualThreadServer {
    private static final int BUFFER_SIZE = 16 * 1024;
    private static final int BACKLOG = 1024;
    private static final byte[] RESPONSE = ("HTTP/1.1 200 OK\r\nContent-Length: 13\r\nContent-Type: text/plain\r\n\r\n"
            + "Hello, world!").getBytes(StandardCharsets.US_ASCII);
    /** Responses in one array, so that pipelined requests are answered by few writes. */
    private static final int COPIES = 64;
    private static final byte[] RESPONSES = responses();
    private static final byte[] END = {'\r', '\n', '\r', '\n'};

    /** Open connections and their threads, so that a shutdown can close and join them. */
    private final Map<Socket, Thread> open = new ConcurrentHashMap<>();
    private final boolean http;

    private VirtualThreadServer(boolean http) {
        this.http = http;
    }

    private static byte[] responses() {
        byte[] all = new byte[RESPONSE.length * COPIES];
        for (int i = 0; i < COPIES; i++) {
            System.arraycopy(RESPONSE, 0, all, i * RESPONSE.length, RESPONSE.length);
        }
        return all;
    }

    private void accept(ServerSocket listener) {
        try {
            for (;;) {
                Socket socket = listener.accept();
                socket.setTcpNoDelay(true);
                Thread thread = Thread.ofVirtual().unstarted(() -> serve(socket));
                open.put(socket, thread);
                thread.start();
            }
        } catch (IOException e) {
            // the listener was closed
        }
    }

    private void serve(Socket socket) {
        try (socket) {
            if (http) {
                answer(socket.getInputStream(), socket.getOutputStream());
            } else {
                echo(socket.getInputStream(), socket.getOutputStream());
            }
        } catch (IOException e) {
            // the peer went away, or the server is stopping
        } finally {
            open.remove(socket);
        }
    }

    private static void echo(InputStream in, OutputStream out) throws IOException {
        byte[] buffer = new byte[BUFFER_SIZE];
        for (int n; (n = in.read(buffer)) >= 0;) {
            out.write(buffer, 0, n);
        }
    }

    /** Counts the requests that end in what it read and sends their responses before reading again. */
    private static void answer(InputStream in, OutputStream out) throws IOException {
        byte[] buffer = new byte[BUFFER_SIZE];
        int matched = 0;
        for (int n; (n = in.read(buffer)) >= 0;) {
            int ended = 0;
            for (int i = 0; i < n; i++) {
                if (buffer[i] == END[matched]) {
                    if (++matched == END.length) {
                        ended++;
                        matched = 0;
                    }
                } else {
                    matched = buffer[i] == '\r' ? 1 : 0;
                }
            }
            for (; ended > 0; ended -= COPIES) {
                out.write(RESPONSES, 0, Math.min(ended, COPIES) * RESPONSE.length);
            }
        }
    }

    public static void main(String[] args) throws Exception {
        if (args.length < 1 || !(args[0].equals("echo") || args[0].equals("http"))) {
            throw new IllegalArgumentException("usage: VirtualThreadServer echo|http [port [threads]]");
        }
        int port = args.length > 1 ? Integer.parseInt(args[1]) : 0;
        int threads = args.length > 2 ? Integer.parseInt(args[2]) : 2;
        // Read when the first virtual thread starts, so it must be set before.
        System.setProperty("jdk.virtualThreadScheduler.parallelism", Integer.toString(threads));
        VirtualThreadServer server = new VirtualThreadServer(args[0].equals("http"));
        ServerSocket listener = new ServerSocket(port, BACKLOG, InetAddress.getLoopbackAddress());
        Thread acceptor = Thread.ofVirtual().start(() -> server.accept(listener));
        InetSocketAddress bound = (InetSocketAddress) listener.getLocalSocketAddress();
        System.out.println("listening on " + bound.getAddress().getHostAddress() + ":" + bound.getPort());
        while (System.in.read() != -1) {
            // serve until standard input ends
        }
        listener.close();
        acceptor.join();
        for (Map.Entry<Socket, Thread> connection : server.open.entrySet()) {
            connection.getKey().close();
            connection.getValue().join();
        }
        System.out.println("stopped");
    }
}
