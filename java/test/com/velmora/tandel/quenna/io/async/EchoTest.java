package com.velmora.tandel.quenna.io.async;

import static com.velmora.tandel.quenna.io.async.TestSupport.pattern;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.net.StandardSocketOptions;
import java.nio.ByteBuffer;
import java.nio.channels.SeekableByteChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.Queue;
import java.util.Random;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/**
 * An echo server on one completion port: loopback TCP connections, several harvesting threads,
 * every byte checked on both ends. With -Dasyncio.traced=true it loads the traced build and
 * checks that the trace log in the working directory grew.
 */
class EchoTest {
    private static final boolean TRACED = Boolean.getBoolean("asyncio.traced");
    private static final Path TRACE_LOG = Path.of("traceaio.txt");

    private static final int CONNECTIONS = 8;
    private static final int BYTES_PER_CONNECTION = 1 << 20;
    private static final int HARVESTERS = 4;
    private static final int SMALL_SOCKET_BUFFER = 4096;
    private static final int RECORDS_PER_HARVEST = 4;
    /** Reads scatter over three pieces of one buffer, the middle one a single byte. */
    private static final int[] READ_PIECES = {5000, 1, 11383};
    private static final int READ_SIZE = Arrays.stream(READ_PIECES).sum();
    /** Call ids: connection in the high half, sequence number above the direction bit. */
    private static final long WRITE_BIT = 1;

    private static long traceSizeBefore;

    private final Queue<String> failures = new ConcurrentLinkedQueue<>();
    private final Map<Long, Connection> byChannel = new ConcurrentHashMap<>();
    private final AtomicLong queuedReads = new AtomicLong();
    private final AtomicLong queuedWrites = new AtomicLong();
    private final CountDownLatch clientsDone = new CountDownLatch(CONNECTIONS);
    private final CountDownLatch serversEnded = new CountDownLatch(CONNECTIONS);

    @BeforeAll
    static void start() throws IOException {
        traceSizeBefore = Files.exists(TRACE_LOG) ? Files.size(TRACE_LOG) : 0;
        AsyncLibrary.load(TRACED);
        AsyncLibrary.aio_init(0, AsyncException.class);
    }

    @AfterAll
    static void stop() {
        AsyncLibrary.aio_shutdown();
    }

    /** The server's side of one connection: one request outstanding at a time, read then echo. */
    private final class Connection {
        final int index;
        final TestSupport.Pair sockets;
        final NativeBuffer buffer = new NativeBuffer(READ_SIZE);
        final IOCB read = new IOCB(READ_PIECES.length);
        final IOCB write = new IOCB(1);
        final byte[] scratch = new byte[READ_SIZE];
        long channel;
        long sequence;
        long outstanding;
        long lastReadId;
        int filled;
        int written;
        long received;
        boolean done;

        Connection(int index, TestSupport.Pair sockets) {
            this.index = index;
            this.sockets = sockets;
        }

        void attach(long port) {
            channel = AsyncLibrary.aio_prepare2(sockets.serverFd(), port);
            assertNotEquals(0, channel);
            byChannel.put(channel, this);
            read.setPIOChan(channel);
            write.setPIOChan(channel);
            int offset = 0;
            for (int k = 0; k < READ_PIECES.length; k++) {
                read.setBuffer(k, buffer.address(offset), READ_PIECES[k]);
                offset += READ_PIECES[k];
            }
        }

        private long nextId(boolean writing) {
            sequence++;
            return ((long) index << 32) | (sequence << 1) | (writing ? WRITE_BIT : 0);
        }

        synchronized void startReading() {
            step(submitRead());
        }

        /** A completion harvested for this connection. */
        synchronized void completed(long callId, long errorCode, long bytes) {
            if (done) {
                // A hang-up report can follow the end of stream while the read was still queued.
                if (callId != lastReadId || errorCode != IOCB.ERROR_NOTHING_MOVED) {
                    fail("completion " + Long.toHexString(callId) + " after the end");
                }
                return;
            }
            if (callId != outstanding) {
                fail("completion " + Long.toHexString(callId) + ", expected " + Long.toHexString(outstanding));
                return;
            }
            step(settle((callId & WRITE_BIT) == 0, errorCode, bytes));
        }

        /** Runs the exchange until a request is queued or the connection ends. */
        private void step(boolean continuing) {
            while (continuing) {
                continuing = written < filled ? submitWrite() : submitRead();
            }
        }

        /** Submits a read; true when it finished at once and its outcome was taken. */
        private boolean submitRead() {
            outstanding = nextId(false);
            lastReadId = outstanding;
            read.setCallId(outstanding);
            if (AsyncLibrary.aio_multiIO3(read.address(), 0, READ_PIECES.length, true, false, 1, false)) {
                queuedReads.incrementAndGet();
                return false;
            }
            return settle(true, read.getErrorCode(), read.getBytes());
        }

        private boolean submitWrite() {
            outstanding = nextId(true);
            write.setCallId(outstanding);
            write.setBuffer(0, buffer.address(written), filled - written);
            if (AsyncLibrary.aio_multiIO3(write.address(), 0, 1, false, false, 1, false)) {
                queuedWrites.incrementAndGet();
                return false;
            }
            return settle(false, write.getErrorCode(), write.getBytes());
        }

        /** Takes an outcome; true when the exchange goes on. */
        private boolean settle(boolean reading, long errorCode, long bytes) {
            outstanding = 0;
            if (reading && errorCode == IOCB.ERROR_NOTHING_MOVED && bytes == 0) {
                end();
                return false;
            }
            if (errorCode != 0 || bytes <= 0 || bytes > (reading ? READ_SIZE : filled - written)) {
                fail((reading ? "read" : "write") + " outcome " + errorCode + "/" + bytes);
                end();
                return false;
            }
            if (reading) {
                checkReceived((int) bytes);
                filled = (int) bytes;
                written = 0;
            } else {
                written += (int) bytes;
            }
            return true;
        }

        private void checkReceived(int bytes) {
            buffer.get(0, scratch, 0, bytes);
            for (int i = 0; i < bytes; i++) {
                if (scratch[i] != pattern(index, received + i)) {
                    fail("server byte " + (received + i));
                    break;
                }
            }
            received += bytes;
        }

        private void end() {
            if (!done) {
                done = true;
                // A request still queued after a hang-up report is withdrawn.
                AsyncLibrary.aio_cancel2(channel, lastReadId);
                serversEnded.countDown();
            }
        }

        private void fail(String what) {
            failures.add("connection " + index + ": " + what);
        }

        void release() throws IOException {
            AsyncLibrary.aio_dispose(channel);
            sockets.close();
            buffer.close();
            read.close();
            write.close();
        }
    }

    /** Harvests until told to stop, handing each completion to its connection. */
    private Thread harvester(int number, long port, AtomicBoolean stopping, AtomicLong completions) {
        Thread thread = new Thread(() -> {
            List<IOCB> records = new ArrayList<>();
            long[] addresses = new long[RECORDS_PER_HARVEST];
            try {
                for (int i = 0; i < RECORDS_PER_HARVEST; i++) {
                    records.add(new IOCB(1));
                    addresses[i] = records.get(i).address();
                }
                long[] expected = addresses.clone();
                while (!stopping.get()) {
                    int n = AsyncLibrary.aio_getioev3(addresses, RECORDS_PER_HARVEST, 50, port);
                    if (n < 0 || n > RECORDS_PER_HARVEST || !Arrays.equals(expected, addresses)) {
                        failures.add("harvester " + number + ": returned " + n + " with records "
                                + Arrays.toString(addresses));
                        return;
                    }
                    for (int i = 0; i < n; i++) {
                        IOCB record = records.get(i);
                        if (record.getCompleted() != 1) {
                            failures.add("harvester " + number + ": record " + i + " not marked completed");
                        }
                        record.setCompleted(0);
                        Connection connection = byChannel.get(record.getPIOChan());
                        if (connection == null) {
                            failures.add("harvester " + number + ": unknown channel " + record.getPIOChan());
                            continue;
                        }
                        completions.incrementAndGet();
                        connection.completed(record.getCallId(), record.getErrorCode(), record.getBytes());
                    }
                }
            } catch (Throwable t) {
                failures.add("harvester " + number + ": " + t);
            } finally {
                records.forEach(IOCB::close);
            }
        }, "harvester-" + number);
        thread.setDaemon(true);
        return thread;
    }

    /** The client of one connection: a writer thread sends the pattern in uneven pieces while this reads. */
    private Thread client(Connection connection) {
        Thread thread = new Thread(() -> {
            Thread writer = new Thread(() -> {
                Random sizes = new Random(connection.index);
                try {
                    for (int offset = 0; offset < BYTES_PER_CONNECTION;) {
                        int piece = Math.min(1 + sizes.nextInt(20_000), BYTES_PER_CONNECTION - offset);
                        connection.sockets.send(pattern(connection.index, offset, piece));
                        offset += piece;
                    }
                } catch (IOException e) {
                    failures.add("client writer " + connection.index + ": " + e);
                }
            });
            writer.setDaemon(true);
            writer.start();
            try {
                ByteBuffer in = ByteBuffer.allocate(8192);
                long offset = 0;
                while (offset < BYTES_PER_CONNECTION) {
                    in.clear();
                    if (connection.sockets.client.read(in) < 0) {
                        failures.add("client " + connection.index + ": end of stream at " + offset);
                        return;
                    }
                    for (int i = 0; i < in.position(); i++, offset++) {
                        if (in.get(i) != pattern(connection.index, offset)) {
                            failures.add("client " + connection.index + ": byte " + offset + " differs");
                            return;
                        }
                    }
                }
                writer.join();
                // Everything came back: closing lets the server see the end of stream.
                connection.sockets.client.shutdownOutput();
            } catch (IOException | InterruptedException e) {
                failures.add("client " + connection.index + ": " + e);
            } finally {
                clientsDone.countDown();
            }
        }, "client-" + connection.index);
        thread.setDaemon(true);
        return thread;
    }

    @Test
    @Timeout(value = 120, unit = TimeUnit.SECONDS)
    void everyByteComesBackInOrder() throws Exception {
        long port = AsyncLibrary.aio_newCompletionPort();
        assertNotEquals(0, port);
        List<Connection> connections = new ArrayList<>();
        List<Thread> harvesters = new ArrayList<>();
        AtomicBoolean stopping = new AtomicBoolean();
        AtomicLong completions = new AtomicLong();
        try (TestSupport.Loopback loopback = new TestSupport.Loopback()) {
            for (int i = 0; i < CONNECTIONS; i++) {
                // Half the connections get small socket buffers, so that echo writes also wait.
                TestSupport.Pair sockets = loopback.connect(i % 2 == 0 ? SMALL_SOCKET_BUFFER : 0);
                if (i % 2 == 0) {
                    sockets.server.setOption(StandardSocketOptions.SO_SNDBUF, SMALL_SOCKET_BUFFER);
                }
                Connection connection = new Connection(i, sockets);
                connections.add(connection);
                connection.attach(port);
            }
            for (int i = 0; i < HARVESTERS; i++) {
                harvesters.add(harvester(i, port, stopping, completions));
                harvesters.get(i).start();
            }
            // Nothing has been sent yet, so every first read is queued.
            connections.forEach(Connection::startReading);
            assertEquals(CONNECTIONS, queuedReads.get());

            connections.forEach(connection -> client(connection).start());
            // A failure ends the wait at once instead of leaving it to the time-out.
            if (!awaitUnlessFailed(clientsDone) || !awaitUnlessFailed(serversEnded)) {
                failures.add("stopped waiting: clients " + clientsDone.getCount() + ", servers "
                        + serversEnded.getCount() + " not done");
            }
        } finally {
            stopping.set(true);
            for (Thread harvester : harvesters) {
                harvester.join(TimeUnit.SECONDS.toMillis(10));
            }
            for (Connection connection : connections) {
                connection.release();
            }
            AsyncLibrary.aio_closeport2(port);
        }

        assertEquals(List.of(), List.copyOf(failures));
        for (Connection connection : connections) {
            assertEquals(BYTES_PER_CONNECTION, connection.received, "server received of " + connection.index);
        }
        assertTrue(completions.get() >= CONNECTIONS, "queued requests complete through harvesting");
        System.out.printf("echo: %d completions harvested, %d reads and %d writes queued%n", completions.get(),
                queuedReads.get(), queuedWrites.get());
        if (TRACED) {
            assertTraceGrew();
        }
    }

    private boolean awaitUnlessFailed(CountDownLatch latch) throws InterruptedException {
        for (int i = 0; i < 1000 && failures.isEmpty(); i++) {
            if (latch.await(100, TimeUnit.MILLISECONDS)) {
                return true;
            }
        }
        return false;
    }

    private static void assertTraceGrew() throws IOException {
        long size = Files.size(TRACE_LOG);
        assertTrue(size > traceSizeBefore, "traceaio.txt grew");
        // Only this run's part; the log is appended to across runs.
        ByteBuffer added = ByteBuffer.allocate((int) Math.min(size - traceSizeBefore, 64 << 20));
        try (SeekableByteChannel log = Files.newByteChannel(TRACE_LOG)) {
            log.position(traceSizeBefore);
            while (added.hasRemaining() && log.read(added) > 0) {
                // keep reading
            }
        }
        String text = new String(added.array(), 0, added.position(), StandardCharsets.ISO_8859_1);
        for (String line : new String[] {">aio_init", ">aio_multiIO3", ">aio_getioev3", "<aio_dispose"}) {
            assertTrue(text.contains(line), "trace has " + line);
        }
    }
}
