package com.velmora.tandel.quenna.io.async;

import static com.velmora.tandel.quenna.io.async.TestSupport.assertInternal;
import static com.velmora.tandel.quenna.io.async.TestSupport.harvest;
import static com.velmora.tandel.quenna.io.async.TestSupport.pattern;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.net.StandardSocketOptions;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;

/** Ports, channels, submission, harvesting and cancellation on loopback TCP, one request at a time. */
@Timeout(value = 60, unit = TimeUnit.SECONDS)
class PortChannelTest {
    private static final byte MARKER = 0x5A;

    private static TestSupport.Loopback loopback;
    private long port;
    private TestSupport.Pair pair;
    private long channel;

    @BeforeAll
    static void start() throws IOException {
        AsyncLibrary.load();
        AsyncLibrary.aio_init(0, AsyncException.class);
        loopback = new TestSupport.Loopback();
    }

    @AfterAll
    static void stop() throws IOException {
        loopback.close();
        AsyncLibrary.aio_shutdown();
    }

    @BeforeEach
    void openPortAndChannel() throws IOException {
        port = AsyncLibrary.aio_newCompletionPort();
        assertNotEquals(0, port);
        pair = loopback.connect();
        channel = AsyncLibrary.aio_prepare2(pair.serverFd(), port);
        assertNotEquals(0, channel);
    }

    @AfterEach
    void closePortAndChannel() throws IOException {
        if (channel != 0) {
            AsyncLibrary.aio_dispose(channel);
        }
        pair.close();
        AsyncLibrary.aio_closeport2(port);
    }

    @ParameterizedTest(name = "errno {0}")
    @CsvSource({
        "11, Resource temporarily unavailable",
        "107, Transport endpoint is not connected",
        "24, Too many open files",
        "0, Success",
    })
    void errorStringIsTheSystemTextWithoutTerminator(int errno, String text) {
        byte[] buffer = new byte[256];
        Arrays.fill(buffer, MARKER);
        int length = AsyncLibrary.aio_getErrorString(errno, buffer);
        assertEquals(text.length(), length);
        assertEquals(text, new String(buffer, 0, length, StandardCharsets.US_ASCII));
        for (int i = length; i < buffer.length; i++) {
            assertEquals(MARKER, buffer[i], "byte " + i + " was written");
        }
    }

    /**
     * A channel that is not the JDK's has no descriptor to hand to the library; the answer is the same
     * when asked again, once what was learnt about its class is kept.
     */
    @Test
    void aChannelThatIsNotTheJdksHasNoDescriptor() {
        java.nio.channels.Channel foreign = new java.nio.channels.Channel() {
            @Override
            public boolean isOpen() {
                return true;
            }

            @Override
            public void close() {
            }
        };
        for (int ask = 0; ask < 2; ask++) {
            RuntimeException refused = assertThrows(RuntimeException.class, () -> Descriptors.of(foreign));
            assertTrue(refused instanceof IllegalArgumentException || refused instanceof IllegalStateException,
                    refused::toString);
        }
    }

    @Test
    void errorStringIntoAShortArrayRaisesTheHostBoundsError() {
        byte[] buffer = new byte[4];
        assertThrows(ArrayIndexOutOfBoundsException.class, () -> AsyncLibrary.aio_getErrorString(11, buffer));
    }

    @Test
    void channelsOnOnePortAreDistinctAndDisposedOnce() throws IOException {
        try (TestSupport.Pair second = loopback.connect()) {
            long other = AsyncLibrary.aio_prepare2(second.serverFd(), port);
            assertNotEquals(0, other);
            assertNotEquals(channel, other);
            AsyncLibrary.aio_dispose(other);
            assertInternal("Double Dispose", () -> AsyncLibrary.aio_dispose(other));
        }
    }

    @Test
    void secondDisposeOfARegisteredChannelIsDoubleDispose() throws IOException {
        try (IOCB read = new IOCB(1); NativeBuffer data = new NativeBuffer(16)) {
            read.setPIOChan(channel);
            read.setCallId(1);
            read.setBuffer(0, data.address(), data.length());
            assertTrue(submit(read, 1, true), "an idle socket queues its read");
        }
        long disposed = channel;
        channel = 0;
        AsyncLibrary.aio_dispose(disposed);
        assertInternal("Double Dispose", () -> AsyncLibrary.aio_dispose(disposed));
    }

    static Stream<Arguments> nullHandles() {
        return Stream.of(
                Arguments.of("aio_prepare2 on port 0", (Executable) () -> AsyncLibrary.aio_prepare2(0, 0),
                        "Unable to obtain epollType structure!"),
                Arguments.of("aio_closeport2(0)", (Executable) () -> AsyncLibrary.aio_closeport2(0),
                        "Unable to obtain epollType structure!"),
                Arguments.of("aio_dispose(0)", (Executable) () -> AsyncLibrary.aio_dispose(0),
                        "Unable to obtain epoll_event structure!"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("nullHandles")
    void nullHandlesAreRefused(String name, Executable call, String message) {
        assertInternal(message, call);
    }

    @Test
    void transfersFinishedAtOnceReportInTheRequest() throws Exception {
        byte[] ping = "ping!".getBytes(StandardCharsets.US_ASCII);
        pair.send(ping);
        pair.awaitServerReadable(ping.length);
        try (IOCB request = new IOCB(1); NativeBuffer data = new NativeBuffer(64)) {
            request.setPIOChan(channel);
            request.setCallId(11);
            request.setBuffer(0, data.address(), data.length());
            request.setJitBufferUsed(77);
            request.setCompleted(77);
            assertFalse(submit(request, 1, true), "data was waiting");
            assertOutcome(request, 0, ping.length);
            byte[] got = new byte[ping.length];
            data.get(0, got, 0, got.length);
            assertArrayEquals(ping, got);
            // Only the outcome is written; the host's fields stay.
            assertEquals(77, request.getJitBufferUsed());
            assertEquals(77, request.getCompleted());
            assertEquals(11, request.getCallId());
            assertEquals(channel, request.getPIOChan());

            data.put(0, "pong".getBytes(StandardCharsets.US_ASCII), 0, 4);
            request.setBuffer(0, data.address(), 4);
            assertFalse(submit(request, 1, false), "an empty send buffer takes the write");
            assertOutcome(request, 0, 4);
            assertArrayEquals("pong".getBytes(StandardCharsets.US_ASCII), pair.receive(4));
        }
    }

    @Test
    void queuedReadCompletesIntoTheHarvestRecord() throws Exception {
        final long callId = 0x7123_4567_89AB_CDEFL;
        try (IOCB request = new IOCB(2); IOCB record = new IOCB(1);
                NativeBuffer first = new NativeBuffer(3); NativeBuffer second = new NativeBuffer(100)) {
            request.setPIOChan(channel);
            request.setCallId(callId);
            request.setBuffer(0, first.address(), first.length());
            request.setBuffer(1, second.address(), second.length());
            assertTrue(submit(request, 2, true), "nothing to read yet");

            byte[] sent = pattern(1, 0, 10);
            pair.send(sent);
            long[] records = {record.address()};
            assertEquals(1, harvest(records, port));
            assertArrayEquals(new long[] {record.address()}, records, "the address array is not changed");
            assertEquals(channel, record.getPIOChan());
            assertEquals(callId, record.getCallId());
            assertOutcome(record, 0, sent.length);
            assertEquals(0, record.getJitBufferUsed());
            assertEquals(1, record.getCompleted());
            byte[] got = new byte[sent.length];
            first.get(0, got, 0, 3);
            second.get(0, got, 3, 7);
            assertArrayEquals(sent, got, "scattered over both buffers in order");
        }
    }

    @Test
    void justInTimeReadLandsInTheRecordsSpareBuffer() throws Exception {
        try (IOCB request = new IOCB(1); IOCB record = new IOCB(1); NativeBuffer spare = new NativeBuffer(256);
                NativeBuffer unused = new NativeBuffer(128)) {
            request.setPIOChan(channel);
            request.setCallId(21);
            request.setBuffer(0, unused.address(), unused.length());
            assertTrue(AsyncLibrary.aio_multiIO3(request.address(), 0, 1, true, false, 1, true));
            assertEquals(0, request.getBufferAddress(0), "a just-in-time request holds no buffer");
            assertEquals(128, request.getBufferLength(0));

            byte[] sent = pattern(2, 0, 40);
            pair.send(sent);
            record.setBuffer(0, spare.address(), spare.length());
            long[] records = {record.address()};
            assertEquals(1, harvest(records, port));
            assertEquals(21, record.getCallId());
            assertOutcome(record, 0, sent.length);
            assertEquals(1, record.getJitBufferUsed());
            assertEquals(spare.address(), record.getBufferAddress(0));
            byte[] got = new byte[sent.length];
            spare.get(0, got, 0, got.length);
            assertArrayEquals(sent, got);
            unused.get(0, got, 0, got.length);
            assertArrayEquals(new byte[sent.length], got, "the request's own buffer is not used");
        }
    }

    @Test
    void endOfStreamCompletesWith107() throws Exception {
        try (IOCB request = new IOCB(1); IOCB record = new IOCB(1); NativeBuffer data = new NativeBuffer(32)) {
            request.setPIOChan(channel);
            request.setCallId(31);
            request.setBuffer(0, data.address(), data.length());
            assertTrue(submit(request, 1, true));
            pair.client.shutdownOutput();
            long[] records = {record.address()};
            assertEquals(1, harvest(records, port));
            assertEquals(31, record.getCallId());
            assertOutcome(record, IOCB.ERROR_NOTHING_MOVED, 0);
            // The end of stream is there now, so the next read ends at once the same way.
            request.setCallId(32);
            assertFalse(submit(request, 1, true));
            assertOutcome(request, IOCB.ERROR_NOTHING_MOVED, 0);
        }
    }

    @Test
    void cancelledReadGivesNoCompletionAndTheDataStaysForTheNextRead() throws Exception {
        try (IOCB request = new IOCB(1); IOCB record = new IOCB(1); NativeBuffer data = new NativeBuffer(32)) {
            request.setPIOChan(channel);
            request.setCallId(41);
            request.setBuffer(0, data.address(), data.length());
            assertTrue(submit(request, 1, true));
            assertEquals(1, AsyncLibrary.aio_cancel2(channel, 99), "unknown id");
            assertEquals(0, AsyncLibrary.aio_cancel2(channel, 41));
            assertEquals(1, AsyncLibrary.aio_cancel2(channel, 41), "already cancelled");

            byte[] sent = pattern(3, 0, 20);
            pair.send(sent);
            pair.awaitServerReadable(sent.length);
            long[] records = {record.address()};
            assertEquals(0, AsyncLibrary.aio_getioev3(records, 1, 200, port), "the readiness finds no request");
            assertEquals(0, record.getCompleted());

            request.setCallId(42);
            assertFalse(submit(request, 1, true));
            assertOutcome(request, 0, sent.length);
            byte[] got = new byte[sent.length];
            data.get(0, got, 0, got.length);
            assertArrayEquals(sent, got);
        }
    }

    @Test
    void writeThatWouldBlockIsQueuedAndCompletesAsThePeerDrains() throws Exception {
        pair.close();
        AsyncLibrary.aio_dispose(channel);
        // Small buffers on both ends so that the kernel takes only part of the data at once.
        pair = loopback.connect(4096);
        pair.server.setOption(StandardSocketOptions.SO_SNDBUF, 4096);
        channel = AsyncLibrary.aio_prepare2(pair.serverFd(), port);

        final int total = 4 << 20;
        byte[] sent = pattern(4, 0, total);
        try (IOCB request = new IOCB(1); IOCB record = new IOCB(1); NativeBuffer data = new NativeBuffer(total)) {
            data.put(0, sent, 0, total);
            request.setPIOChan(channel);
            long[] records = {record.address()};
            // The client starts reading only once a write is queued, so the first queueing is certain.
            CompletableFuture<byte[]> drained = null;
            int offset = 0;
            for (long callId = 1; offset < total && callId < 100_000; callId++) {
                request.setCallId(callId);
                request.setBuffer(0, data.address(offset), total - offset);
                if (!submit(request, 1, false)) {
                    offset += checkedBytes(request);
                    continue;
                }
                if (drained == null) {
                    drained = CompletableFuture.supplyAsync(() -> {
                        try {
                            return pair.receive(total);
                        } catch (IOException e) {
                            throw new IllegalStateException(e);
                        }
                    });
                }
                assertEquals(1, harvest(records, port));
                assertEquals(callId, record.getCallId());
                assertEquals(channel, record.getPIOChan());
                assertEquals(1, record.getCompleted());
                record.setCompleted(0);
                offset += checkedBytes(record);
            }
            assertEquals(total, offset);
            assertTrue(drained != null, "4 MiB into a 4 KiB window must wait at least once");
            assertArrayEquals(sent, drained.get(30, TimeUnit.SECONDS));
        }
    }

    private static int checkedBytes(IOCB outcome) {
        assertEquals(0, outcome.getErrorCode());
        assertTrue(outcome.getBytes() > 0);
        return (int) outcome.getBytes();
    }

    private static boolean submit(IOCB request, int count, boolean read) {
        return AsyncLibrary.aio_multiIO3(request.address(), 0, count, read, false, 1, false);
    }

    private static void assertOutcome(IOCB iocb, long errorCode, long bytes) {
        assertEquals(errorCode, iocb.getErrorCode(), "errorCode");
        assertEquals(bytes, iocb.getBytes(), "bytes");
    }
}
