package com.velmora.tandel.quenna.io.async.tomcat;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.EOFException;
import java.io.IOException;
import java.net.SocketException;
import java.net.SocketTimeoutException;
import java.nio.channels.spi.AsynchronousChannelProvider;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Random;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.logging.Level;
import java.util.logging.Logger;
import java.util.stream.Stream;
import org.apache.catalina.Context;
import org.apache.catalina.connector.Connector;
import org.apache.catalina.startup.Tomcat;
import org.apache.coyote.AbstractProtocol;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Tomcat's NIO2 connector, unmodified, on the asynchronous channel provider the JVM was started with
 * (the library's when the system property names it, else the JDK's): every byte of every response
 * checked, keep-alive and pipelined exchanges, clients that vanish, idle connections timed out, and
 * after each case no connection, socket or thread left behind.
 */
class TomcatNio2Test {
    private static final String PROVIDER_PROPERTY = "java.nio.channels.spi.AsynchronousChannelProvider";
    private static final String LIBRARY_PROVIDER = "com.velmora.tandel.quenna.io.async.nio.AsyncioChannelProvider";
    private static final int KEEP_ALIVE_TIMEOUT_MS = 1000;
    private static final int CONNECTION_TIMEOUT_MS = 2000;
    private static final int MIB = 1024 * 1024;
    private static final long SETTLE_SECONDS = 10;
    /** Tomcat counts a connection before it accepts it, so the acceptor's wait counts as one. */
    private static final long PENDING_ACCEPT = 1;

    /** Tomcat's own lines at start and stop; held, since the logging keeps loggers weakly. */
    private static final Logger QUIET = Logger.getLogger("org.apache");
    /** Its web-application leak checks at stop, which want the JDK opened to reflection. */
    private static final Logger QUIET_LOADER = Logger.getLogger("org.apache.catalina.loader");

    private static Path base;
    private static Tomcat tomcat;
    private static AbstractProtocol<?> protocol;
    private static ExecutorService completer;
    private static int port;
    private static long socketsAtRest;
    private static List<String> threadsAtRest;

    @BeforeAll
    static void start() throws Exception {
        String expected = System.getProperty(PROVIDER_PROPERTY);
        String actual = AsynchronousChannelProvider.provider().getClass().getName();
        if (expected != null) {
            assertEquals(expected, actual, "the JVM did not select the provider named on its command line");
        }
        QUIET.setLevel(Level.WARNING);
        QUIET_LOADER.setLevel(Level.SEVERE);
        base = Files.createTempDirectory("tomcat-nio2-");
        AtomicInteger completers = new AtomicInteger();
        completer = Executors.newFixedThreadPool(2, task -> new Thread(task, "completer-" + completers.incrementAndGet()));
        tomcat = new Tomcat();
        tomcat.setBaseDir(base.toString());
        Connector connector = new Connector("org.apache.coyote.http11.Http11Nio2Protocol");
        connector.setPort(0);
        connector.setProperty("address", "127.0.0.1");
        connector.setProperty("keepAliveTimeout", String.valueOf(KEEP_ALIVE_TIMEOUT_MS));
        connector.setProperty("connectionTimeout", String.valueOf(CONNECTION_TIMEOUT_MS));
        connector.setProperty("maxKeepAliveRequests", "-1");
        tomcat.setConnector(connector);
        Context context = tomcat.addContext("", base.toString());
        Servlets.install(context, completer);
        tomcat.start();
        port = connector.getLocalPort();
        protocol = (AbstractProtocol<?>) connector.getProtocolHandler();
        // Two exchanges on one connection first (the second waits with the keep-alive time-out), and a
        // session that Tomcat ends by a parse error: what is started lazily on first use belongs to
        // the resting state.
        try (Wire wire = new Wire(port)) {
            for (int i = 0; i < 2; i++) {
                wire.send(Wire.get("/bytes?size=10&seed=1"));
                assertEquals(200, wire.read().status());
            }
        }
        racySession(Servlets.pattern(100, 1), 10, Delivery.ONE_WRITE);
        assertTrue(settle(() -> protocol.getConnectionCount() <= PENDING_ACCEPT), "the first exchange's connection stayed");
        socketsAtRest = Resources.sockets();
        threadsAtRest = Resources.threadsOutsidePool();
    }

    @AfterAll
    static void stop() throws Exception {
        completer.shutdownNow();
        if (tomcat != null) {
            tomcat.stop();
            tomcat.destroy();
        }
        try (Stream<Path> files = Files.walk(base)) {
            files.sorted(Comparator.reverseOrder()).forEach(path -> path.toFile().delete());
        }
    }

    /** Once the clients of a case are gone, the server holds nothing more than at rest. */
    @AfterEach
    void nothingLeftBehind() throws Exception {
        boolean settled = settle(() -> protocol.getConnectionCount() <= PENDING_ACCEPT && Resources.sockets() <= socketsAtRest
                && Resources.threadsOutsidePool().size() <= threadsAtRest.size());
        assertTrue(settled, "after the clients closed: " + protocol.getConnectionCount() + " connections (at rest "
                + PENDING_ACCEPT + "), "
                + Resources.sockets() + " sockets (at rest " + socketsAtRest + "), threads outside the pools "
                + Resources.threadsOutsidePool() + " (at rest " + threadsAtRest + ")");
    }

    private static boolean settle(Condition condition) throws Exception {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(SETTLE_SECONDS);
        while (!condition.holds()) {
            if (System.nanoTime() > deadline) {
                return false;
            }
            Thread.sleep(20);
        }
        return true;
    }

    private interface Condition {
        boolean holds() throws Exception;
    }

    // ---- exchanges: each a request and the check of its response

    /** One request and what its response must be. */
    private record Exchange(String name, byte[] request, byte[] expectedBody) {
        void check(Wire.Response response) {
            assertEquals(200, response.status(), name);
            assertArrayEquals(expectedBody, response.body(), name);
        }

        @Override
        public String toString() {
            return name;
        }
    }

    private static Exchange download(String servlet, int size, long seed, boolean chunked) {
        String target = "/" + servlet + "?size=" + size + "&seed=" + seed + (chunked ? "&chunked" : "");
        return new Exchange("GET " + target, Wire.get(target), Servlets.pattern(size, seed));
    }

    /** An upload; {@code chunkSize} 0 sends a Content-Length. */
    private static Exchange upload(String servlet, int size, long seed, int chunkSize) {
        byte[] body = Servlets.pattern(size, seed);
        byte[] request = chunkSize == 0 ? Wire.post("/" + servlet, body) : Wire.postChunked("/" + servlet, body, chunkSize);
        String framing = chunkSize == 0 ? "length" : "chunks of " + chunkSize;
        return new Exchange("POST /" + servlet + " " + size + " B, " + framing, request,
                Wire.ascii(Servlets.digest(body)));
    }

    /**
     * One exchange of any kind, chosen by {@code random}. A chunked upload read by a ReadListener with
     * requests pipelined behind it trips a race in Tomcat itself, on every provider (the socket is
     * dispatched a second time and the next request is parsed from the middle of the body), so
     * {@code pipelined} leaves that kind out; {@link #pipelinedBehindReadListener} holds it apart.
     */
    private static Exchange anyExchange(Random random, boolean pipelined) {
        int size = random.nextInt(4) == 0 ? random.nextInt(300_000) : random.nextInt(2000);
        long seed = random.nextLong();
        return switch (random.nextInt(5)) {
            case 0 -> download("bytes", size, seed, false);
            case 1 -> download("bytes", size, seed, true);
            case 2 -> download("async", size, seed, false);
            case 3 -> upload("upload", size + 1, seed, random.nextBoolean() ? 0 : 1 + random.nextInt(9000));
            default -> upload("nonblocking", size + 1, seed, pipelined || random.nextBoolean() ? 0 : 1 + random.nextInt(9000));
        };
    }

    static Stream<Exchange> downloads() {
        List<Exchange> cases = new ArrayList<>();
        for (int size : new int[] {0, 1, 8192, 65536 + 7, MIB, 4 * MIB}) {
            cases.add(download("bytes", size, size, false));
            cases.add(download("bytes", size, size + 1, true));
            cases.add(download("async", size, size + 2, false));
        }
        return cases.stream();
    }

    static Stream<Exchange> uploads() {
        List<Exchange> cases = new ArrayList<>();
        for (String servlet : new String[] {"upload", "nonblocking"}) {
            for (int size : new int[] {1, 100, 65536, MIB + 3, 4 * MIB}) {
                cases.add(upload(servlet, size, size, 0));
                cases.add(upload(servlet, size, size + 1, 1000));
                cases.add(upload(servlet, size, size + 2, 65536));
            }
        }
        return cases.stream();
    }

    /** Each exchange three times over one keep-alive connection. */
    @ParameterizedTest(name = "{0}")
    @MethodSource({"downloads", "uploads"})
    void keepAliveExchanges(Exchange exchange) throws IOException {
        try (Wire wire = new Wire(port)) {
            for (int i = 0; i < 3; i++) {
                wire.send(exchange.request());
                exchange.check(wire.read());
            }
        }
    }

    static Stream<Arguments> pipelines() {
        return Stream.of(Arguments.of("in one write", 0), Arguments.of("cut at random bytes", 1),
                Arguments.of("cut at random bytes, slowly", 2));
    }

    /** Twenty requests of every kind sent ahead of their responses, which come back in order. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("pipelines")
    void pipelinedExchanges(String how, int pace) throws Exception {
        Random random = new Random(20 + pace);
        List<Exchange> exchanges = new ArrayList<>();
        for (int i = 0; i < 20; i++) {
            exchanges.add(anyExchange(random, true));
        }
        byte[] all = Wire.join(exchanges.stream().map(Exchange::request).toArray(byte[][]::new));
        try (Wire wire = new Wire(port)) {
            Future<?> sending = completer.submit(() -> {
                sendCut(wire, all, pace, random);
                return null;
            });
            for (Exchange exchange : exchanges) {
                exchange.check(wire.read());
            }
            sending.get(Wire.READ_TIMEOUT_MS, TimeUnit.MILLISECONDS);
        }
    }

    private static void sendCut(Wire wire, byte[] bytes, int pace, Random random) throws Exception {
        if (pace == 0) {
            wire.send(bytes);
            return;
        }
        for (int at = 0; at < bytes.length; ) {
            int next = Math.min(bytes.length, at + 1 + random.nextInt(20_000));
            wire.send(bytes, at, next);
            at = next;
            if (pace == 2) {
                Thread.sleep(1);
            }
        }
    }

    /** Sixteen clients at once, each with fifty mixed exchanges on its keep-alive connection. */
    @Test
    void concurrentClients() throws Exception {
        ExecutorService clients = Executors.newFixedThreadPool(16);
        try {
            List<Future<?>> done = new ArrayList<>();
            for (int c = 0; c < 16; c++) {
                Random random = new Random(100 + c);
                done.add(clients.submit(() -> {
                    try (Wire wire = new Wire(port)) {
                        for (int i = 0; i < 50; i++) {
                            Exchange exchange = anyExchange(random, false);
                            wire.send(exchange.request());
                            exchange.check(wire.read());
                        }
                    }
                    return null;
                }));
            }
            for (Future<?> client : done) {
                client.get(2, TimeUnit.MINUTES);
            }
        } finally {
            clients.shutdownNow();
        }
    }

    // ---- clients that go away, and connections that go idle

    /** Where a client stops: the bytes it sends (and reads) before it goes. */
    private interface Abort {
        void run(Wire wire) throws IOException;
    }

    static Stream<Arguments> aborts() {
        byte[] upload = Wire.post("/upload", Servlets.pattern(MIB, 7));
        byte[] nonBlocking = Wire.postChunked("/nonblocking", Servlets.pattern(MIB, 8), 4096);
        Abort inHead = wire -> wire.send(Wire.ascii("GET /bytes?size=10&seed=1 HTTP/1.1\r\nHo"));
        Abort inBody = wire -> wire.send(upload, 0, 100_000);
        Abort inChunkedBody = wire -> wire.send(nonBlocking, 0, 100_000);
        Abort inResponse = wire -> {
            wire.send(Wire.get("/bytes?size=" + 4 * MIB + "&seed=3"));
            wire.readSome(64 * 1024);
        };
        Abort inAsyncResponse = wire -> {
            wire.send(Wire.get("/async?size=" + 4 * MIB + "&seed=4"));
            wire.readSome(1000);
        };
        Abort withPipelinedUnread = wire -> {
            byte[] large = Wire.get("/bytes?size=" + MIB + "&seed=5");
            wire.send(Wire.join(large, large, large, large));
        };
        List<Arguments> cases = new ArrayList<>();
        for (boolean reset : new boolean[] {false, true}) {
            String how = reset ? " (reset)" : " (close)";
            cases.add(Arguments.of("in the request head" + how, inHead, reset));
            cases.add(Arguments.of("in a blocking-read body" + how, inBody, reset));
            cases.add(Arguments.of("in a ReadListener's chunked body" + how, inChunkedBody, reset));
            cases.add(Arguments.of("in a 4 MiB response" + how, inResponse, reset));
            cases.add(Arguments.of("in an async servlet's response" + how, inAsyncResponse, reset));
            cases.add(Arguments.of("with pipelined responses unread" + how, withPipelinedUnread, reset));
        }
        return cases.stream();
    }

    /** A client vanishing at any point costs its connection only; the next client is served in full. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("aborts")
    void clientVanishes(String where, Abort abort, boolean reset) throws Exception {
        for (int i = 0; i < 3; i++) {
            Wire wire = new Wire(port);
            abort.run(wire);
            if (reset) {
                wire.reset();
            } else {
                wire.close();
            }
        }
        Exchange after = download("bytes", 100_000, 9, false);
        try (Wire wire = new Wire(port)) {
            wire.send(after.request());
            after.check(wire.read());
        }
    }

    static Stream<Arguments> idleConnections() {
        Abort afterExchange = wire -> {
            wire.send(Wire.get("/bytes?size=10&seed=1"));
            assertEquals(200, wire.read().status());
        };
        return Stream.of(Arguments.of("after a keep-alive exchange", afterExchange),
                Arguments.of("before its first byte", (Abort) wire -> { }),
                Arguments.of("in the middle of a request head",
                        (Abort) wire -> wire.send(Wire.ascii("GET /bytes?size=1"))));
    }

    /** The server closes a connection that goes quiet, by its keep-alive or connection time-out. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("idleConnections")
    void idleConnectionIsClosed(String when, Abort before) throws Exception {
        try (Wire wire = new Wire(port)) {
            before.run(wire);
            if (!wire.drainToClose()) {
                fail("the server kept an idle connection open past " + Wire.READ_TIMEOUT_MS + " ms");
            }
        }
    }

    // ---- a race inside Tomcat

    /** How a session ended: every response given, or the connection closed by the server, or neither. */
    private enum Ending { ANSWERED, CLOSED, STUCK }

    /** How a session's bytes go out: all at once, the last ones late, or in small pieces. */
    private enum Delivery { ONE_WRITE, TAIL_LATE, PIECES }

    static Stream<Arguments> racySessions() {
        List<Arguments> cases = new ArrayList<>();
        for (Delivery delivery : Delivery.values()) {
            for (int chunkSize : new int[] {1, 100, 4096}) {
                cases.add(Arguments.of(chunkSize, delivery));
            }
        }
        return cases.stream();
    }

    /**
     * A chunked upload read through a ReadListener with a request pipelined behind it makes Tomcat
     * dispatch the socket twice, and the next request may be parsed from the middle of the body; the
     * connection then ends with a parse error. Whatever Tomcat makes of it, each such session must be
     * answered or closed by the server, never left open and silent holding its descriptor. On the
     * JDK's provider Tomcat's race itself leaves a session stuck now and then, so the case holds the
     * library's provider to it and is skipped on the JDK's.
     */
    @ParameterizedTest(name = "chunks of {0} B, {1}")
    @MethodSource("racySessions")
    void pipelinedBehindReadListener(int chunkSize, Delivery delivery) throws Exception {
        assumeTrue(AsynchronousChannelProvider.provider().getClass().getName().equals(LIBRARY_PROVIDER),
                "Tomcat's own race strands a session on the JDK's provider at times");
        ExecutorService sessions = Executors.newFixedThreadPool(9);
        try {
            List<Future<Ending>> endings = new ArrayList<>();
            for (int i = 0; i < 9; i++) {
                byte[] body = Servlets.pattern(2000 + i, i);
                endings.add(sessions.submit(() -> racySession(body, chunkSize, delivery)));
            }
            List<Ending> seen = new ArrayList<>();
            for (Future<Ending> ending : endings) {
                seen.add(ending.get(2, TimeUnit.MINUTES));
            }
            assertFalse(seen.contains(Ending.STUCK), "sessions: " + seen);
        } finally {
            sessions.shutdownNow();
        }
    }

    private static Ending racySession(byte[] body, int chunkSize, Delivery delivery) throws Exception {
        Exchange next = download("bytes", 100, 1, false);
        byte[] all = Wire.join(Wire.postChunked("/nonblocking", body, chunkSize), next.request());
        try (Wire wire = new Wire(port)) {
            try {
                send(wire, all, delivery);
                for (int i = 0; i < 2; i++) {
                    Wire.Response response = wire.read();
                    if (response.status() != 200) {
                        return wire.drainToClose() ? Ending.CLOSED : Ending.STUCK;
                    }
                }
                return Ending.ANSWERED;
            } catch (SocketTimeoutException e) {
                return Ending.STUCK;
            } catch (EOFException | SocketException e) { // closed, or reset while we still sent
                return Ending.CLOSED;
            } catch (IOException e) { // an answer out of frame, as a request parsed from the body gets
                return wire.drainToClose() ? Ending.CLOSED : Ending.STUCK;
            }
        }
    }

    private static void send(Wire wire, byte[] bytes, Delivery delivery) throws Exception {
        switch (delivery) {
            case ONE_WRITE -> wire.send(bytes);
            case TAIL_LATE -> {
                wire.send(bytes, 0, bytes.length - 30);
                Thread.sleep(5);
                wire.send(bytes, bytes.length - 30, bytes.length);
            }
            case PIECES -> {
                for (int at = 0; at < bytes.length; at += 7) {
                    wire.send(bytes, at, Math.min(bytes.length, at + 7));
                    Thread.sleep(1);
                }
            }
        }
    }
}
