package com.velmora.tandel.quenna.io.async;

import static org.junit.jupiter.api.Assertions.assertEquals;

import example.ReadOnce;
import java.net.StandardSocketOptions;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The README's minimal program (examples/consumer/.../ReadOnce.java, which java/checks/check_readme_snippet.sh
 * keeps equal to the README's first Java block): its read, against every peer it has an answer for.
 * The consumer ctest runs the program's main.
 */
@Timeout(value = 60, unit = TimeUnit.SECONDS)
class ReadmeSnippetTest {
    private static TestSupport.Loopback loopback;

    private interface Peer {
        void act(TestSupport.Pair pair) throws Exception;
    }

    @BeforeAll
    static void start() throws Exception {
        AsyncLibrary.load();
        AsyncLibrary.aio_init(0, AsyncException.class);
        loopback = new TestSupport.Loopback();
    }

    @AfterAll
    static void stop() throws Exception {
        loopback.close();
        AsyncLibrary.aio_shutdown();
    }

    static Stream<Arguments> peers() {
        return Stream.of(
                Arguments.of("data waiting: finishes at once", (Peer) pair -> {
                    pair.send("hello".getBytes());
                    pair.awaitServerReadable(5);
                }, 1000, "read 5 bytes"),
                Arguments.of("data later: queued, then harvested", (Peer) pair -> sendLater(pair, 200), 10000,
                        "read 5 bytes"),
                Arguments.of("no data: the wait times out", (Peer) pair -> { }, 200, "timed out; read withdrawn"),
                Arguments.of("peer closed", (Peer) pair -> pair.client.shutdownOutput(), 1000, "end of stream"),
                Arguments.of("peer reset", (Peer) ReadmeSnippetTest::reset, 1000,
                        "read failed: Connection reset by peer"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("peers")
    void answersEachPeer(String name, Peer peer, int timeoutMs, String expected) throws Exception {
        try (TestSupport.Pair pair = loopback.connect()) {
            peer.act(pair);
            assertEquals(expected, ReadOnce.read(pair.server, timeoutMs));
        }
    }

    private static void sendLater(TestSupport.Pair pair, long delayMs) {
        Thread sender = new Thread(() -> {
            try {
                Thread.sleep(delayMs);
                pair.send("hello".getBytes());
            } catch (Exception e) {
                throw new IllegalStateException(e);
            }
        });
        sender.setDaemon(true);
        sender.start();
    }

    /** A close with no linger time sends a reset instead of an end of stream. */
    private static void reset(TestSupport.Pair pair) throws Exception {
        pair.client.setOption(StandardSocketOptions.SO_LINGER, 0);
        pair.client.close();
        Thread.sleep(100);
    }
}
