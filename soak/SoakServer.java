package com.velmora.tandel.quenna.io.async.soak;

import com.velmora.tandel.quenna.io.async.AsyncException;
import com.velmora.tandel.quenna.io.async.AsyncLibrary;
import com.velmora.tandel.quenna.io.async.Descriptors;
import com.velmora.tandel.quenna.io.async.IOCB;
import com.velmora.tandel.quenna.io.async.NativeBuffer;
import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.StandardSocketOptions;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ThreadLocalRandom;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.LongAdder;

/**
 * The echo server of the soak: harvesting threads on one shared port or on a port each, and a churn
 * thread that withdraws queued reads, resubmits them, and retires channels and attaches their sockets
 * anew. Every request is accounted for: it ends exactly once, settled at once, completed or withdrawn;
 * a hang-up report of a request that stays queued is told apart by the cancel that follows it.
 *
 * <p>Usage: {@code SoakServer port harvesters shared|per-thread churn-per-second buffer-bytes}. Prints
 * "listening on HOST:PORT"; when its standard input ends it waits for the clients to go, closes
 * everything, prints a "stopped:" line with the accounting and exits 1 when a request was lost or
 * completed twice.
 */
public final class SoakServer {
    private static final int RECORDS = 32;
    private static final int HARVEST_TIMEOUT_MS = 100;
    /** A completion that arrives after the request ended through its hang-up report is accepted this long. */
    private static final long LATE_WINDOW_NS = 10_000_000_000L;

    private final ServerSocketChannel listener;
    private final long[] ports;
    private final int bufferSize;
    private final int churnPerSecond;
    private volatile boolean running = true;
    private final List<Thread> threads = new ArrayList<>();

    /** Queued requests by call id: a completion or a withdrawal takes its request out. */
    private final Map<Long, Connection> queued = new ConcurrentHashMap<>();
    /** Requests that ended at a hang-up report whose cancel found them gone: one late completion each. */
    private final Map<Long, Long> mayCompleteLate = new ConcurrentHashMap<>();
    private final AtomicLong ids = new AtomicLong();
    private final List<Connection> live = new ArrayList<>();

    private final LongAdder connections = new LongAdder();
    private final LongAdder submitted = new LongAdder();
    private final LongAdder settledAtOnce = new LongAdder();
    private final LongAdder queuedCount = new LongAdder();
    private final LongAdder completed = new LongAdder();
    private final LongAdder withdrawn = new LongAdder();
    private final LongAdder reports = new LongAdder();
    private final LongAdder late = new LongAdder();
    private final LongAdder duplicates = new LongAdder();
    private final LongAdder reattached = new LongAdder();
    private final LongAdder bytesEchoed = new LongAdder();

    /** One accepted socket; every field is guarded by the object's monitor. */
    private final class Connection {
        final SocketChannel socket;
        final int fd;
        long channel;
        final NativeBuffer buffer;
        final IOCB read = new IOCB(1);
        final IOCB write = new IOCB(1);
        long readId;
        long writeId;
        boolean readQueued;
        boolean writeQueued;
        int filled;
        int written;
        boolean closed;
        int liveIndex = -1;

        Connection(SocketChannel socket, int fd, long channel) {
            this.socket = socket;
            this.fd = fd;
            this.channel = channel;
            this.buffer = new NativeBuffer(bufferSize);
            read.setBuffer(0, buffer.address(), bufferSize);
        }
    }

    SoakServer(InetSocketAddress address, int portCount, int bufferSize, int churnPerSecond) throws IOException {
        listener = ServerSocketChannel.open();
        listener.bind(address, 4096);
        ports = new long[portCount];
        for (int i = 0; i < portCount; i++) {
            ports[i] = AsyncLibrary.aio_newCompletionPort();
        }
        this.bufferSize = bufferSize;
        this.churnPerSecond = churnPerSecond;
    }

    void start(int harvesters) {
        threads.add(new Thread(this::acceptLoop, "soak-accept"));
        for (int i = 0; i < harvesters; i++) {
            long port = ports[i % ports.length];
            threads.add(new Thread(() -> harvestLoop(port), "soak-harvest-" + i));
        }
        if (churnPerSecond > 0) {
            threads.add(new Thread(this::churnLoop, "soak-churn"));
        }
        threads.forEach(Thread::start);
    }

    private long anyPort() {
        return ports[ThreadLocalRandom.current().nextInt(ports.length)];
    }

    private void acceptLoop() {
        while (running) {
            SocketChannel socket;
            try {
                socket = listener.accept();
            } catch (IOException e) {
                return; // the listener was closed: the server is stopping
            }
            try {
                socket.setOption(StandardSocketOptions.TCP_NODELAY, true);
                int fd = Descriptors.of(socket);
                Connection c = new Connection(socket, fd, AsyncLibrary.aio_prepare2(fd, anyPort()));
                connections.increment();
                synchronized (live) {
                    c.liveIndex = live.size();
                    live.add(c);
                }
                synchronized (c) {
                    submitRead(c);
                }
            } catch (Throwable e) {
                fail("cannot attach a connection: " + e);
            }
        }
    }

    private void harvestLoop(long port) {
        IOCB[] records = new IOCB[RECORDS];
        long[] addresses = new long[RECORDS];
        for (int i = 0; i < RECORDS; i++) {
            records[i] = new IOCB(0);
            addresses[i] = records[i].address();
        }
        while (running) {
            int n = AsyncLibrary.aio_getioev3(addresses, RECORDS, HARVEST_TIMEOUT_MS, port);
            for (int k = 0; k < n; k++) {
                onCompletion(records[k].getCallId(), records[k].getErrorCode(), records[k].getBytes());
            }
        }
        for (IOCB record : records) {
            record.close();
        }
    }

    private void onCompletion(long id, long errorCode, long bytes) {
        Connection c = queued.get(id);
        if (c == null) {
            lateOrDuplicate(id, errorCode, bytes);
            return;
        }
        synchronized (c) {
            if (queued.remove(id) == null) {
                lateOrDuplicate(id, errorCode, bytes);
                return;
            }
            completed.increment();
            boolean wasRead = id == c.readId;
            if (wasRead) {
                c.readQueued = false;
            } else {
                c.writeQueued = false;
            }
            if (errorCode != 0) {
                endAfterError(c, id);
                return;
            }
            advance(c, wasRead, bytes);
        }
    }

    /**
     * A completion for a request that is not queued any more. A hang-up report (107, no bytes) may
     * trail the withdrawal or the completion of its request, which raced it; so may the one real
     * completion that another thread made while a report was being handled. Anything else is a fault.
     */
    private void lateOrDuplicate(long id, long errorCode, long bytes) {
        boolean report = errorCode == IOCB.ERROR_NOTHING_MOVED && bytes == 0;
        if (mayCompleteLate.remove(id) != null || report) {
            late.increment();
            return;
        }
        duplicates.increment();
        fail("completion of call " + id + " (error " + errorCode + ", " + bytes + " bytes) that is not queued");
    }

    /**
     * A completion with an error: the peer is gone, or the descriptor reported a hang-up while the
     * request stays queued. The cancel tells which: 0 means it was still queued and is now withdrawn.
     */
    private void endAfterError(Connection c, long id) {
        if (AsyncLibrary.aio_cancel2(c.channel, id) == 0) {
            reports.increment();
        } else {
            // Ended here, or another harvesting thread is completing it: accept one more completion.
            mayCompleteLate.put(id, System.nanoTime());
        }
        closeConnection(c);
    }

    /** Carries the connection on from a finished request until a request is queued or it closes. */
    private void advance(Connection c, boolean wasRead, long bytes) {
        while (true) {
            if (wasRead) {
                c.filled = (int) bytes;
                c.written = 0;
            } else {
                c.written += (int) bytes;
                bytesEchoed.add(bytes);
            }
            IOCB request = c.written < c.filled ? c.write : c.read;
            wasRead = request == c.read;
            if (!wasRead) {
                c.write.setBuffer(0, c.buffer.address(c.written), c.filled - c.written);
            }
            long id = submit(c, request, wasRead);
            if (id != 0) {
                return;
            }
            if (request.getErrorCode() != 0) {
                closeConnection(c);
                return;
            }
            bytes = request.getBytes();
        }
    }

    private void submitRead(Connection c) {
        if (submit(c, c.read, true) == 0) {
            if (c.read.getErrorCode() != 0) {
                closeConnection(c);
            } else {
                advance(c, true, c.read.getBytes());
            }
        }
    }

    /** Submits request; returns its call id when it was queued, 0 when it settled at once. */
    private long submit(Connection c, IOCB request, boolean isRead) {
        long id = ids.incrementAndGet();
        request.setPIOChan(c.channel);
        request.setCallId(id);
        submitted.increment();
        if (isRead) {
            c.readId = id;
        } else {
            c.writeId = id;
        }
        queued.put(id, c); // before the call: a harvesting thread may complete it before it returns
        boolean wasQueued;
        try {
            wasQueued = AsyncLibrary.aio_multiIO3(request.address(), 0, 1, isRead, false, 1, false);
        } catch (Throwable e) {
            queued.remove(id);
            fail("submission refused: " + e);
            request.setErrorCode(-1);
            return 0;
        }
        if (!wasQueued) {
            queued.remove(id);
            settledAtOnce.increment();
            return 0;
        }
        queuedCount.increment();
        if (isRead) {
            c.readQueued = true;
        } else {
            c.writeQueued = true;
        }
        return id;
    }

    /** Withdraws the queued read of random connections; resubmits it, or first attaches the socket anew. */
    private void churnLoop() {
        long intervalNs = 1_000_000_000L / churnPerSecond;
        long next = System.nanoTime();
        while (running) {
            next += intervalNs;
            long sleep = next - System.nanoTime();
            if (sleep > 0) {
                try {
                    Thread.sleep(sleep / 1_000_000, (int) (sleep % 1_000_000));
                } catch (InterruptedException e) {
                    return;
                }
            }
            Connection c = randomLive();
            if (c != null) {
                churn(c, ThreadLocalRandom.current().nextBoolean());
            }
        }
    }

    private Connection randomLive() {
        synchronized (live) {
            return live.isEmpty() ? null : live.get(ThreadLocalRandom.current().nextInt(live.size()));
        }
    }

    private void churn(Connection c, boolean reattach) {
        synchronized (c) {
            if (c.closed || !c.readQueued || c.writeQueued) {
                return;
            }
            if (AsyncLibrary.aio_cancel2(c.channel, c.readId) != 0) {
                return; // completed meanwhile: its harvesting thread carries the connection on
            }
            queued.remove(c.readId);
            withdrawn.increment();
            c.readQueued = false;
            if (reattach) {
                AsyncLibrary.aio_dispose(c.channel);
                c.channel = AsyncLibrary.aio_prepare2(c.fd, anyPort());
                reattached.increment();
            }
            submitRead(c);
        }
    }

    /** Withdraws what is queued, retires the channel, then closes the socket and frees the buffers. */
    private void closeConnection(Connection c) {
        if (c.closed) {
            return;
        }
        c.closed = true;
        for (long id : new long[] {c.readId, c.writeId}) {
            if (queued.remove(id) != null) {
                if (AsyncLibrary.aio_cancel2(c.channel, id) == 0) {
                    withdrawn.increment();
                } else {
                    mayCompleteLate.put(id, System.nanoTime());
                }
            }
        }
        AsyncLibrary.aio_dispose(c.channel);
        try {
            c.socket.close();
        } catch (IOException ignored) {
            // the descriptor is gone either way
        }
        c.read.close();
        c.write.close();
        c.buffer.close();
        synchronized (live) {
            Connection last = live.remove(live.size() - 1);
            if (last != c) {
                live.set(c.liveIndex, last);
                last.liveIndex = c.liveIndex;
            }
        }
    }

    private int liveCount() {
        synchronized (live) {
            return live.size();
        }
    }

    private final List<String> failures = new ArrayList<>();

    private void fail(String what) {
        synchronized (failures) {
            if (failures.size() < 10) {
                failures.add(what);
                System.err.println("FAULT: " + what);
            }
        }
    }

    /** Forgets late-completion allowances older than the window, so that they cannot pile up. */
    private void expireLateAllowances() {
        long oldest = System.nanoTime() - LATE_WINDOW_NS;
        mayCompleteLate.values().removeIf(since -> since < oldest);
    }

    /** Waits for the clients to leave, stops every thread and closes what is left. */
    void stop() throws InterruptedException {
        try {
            listener.close();
        } catch (IOException ignored) {
            // accepting stops either way
        }
        for (int i = 0; i < 300 && liveCount() > 0; i++) {
            Thread.sleep(100);
        }
        running = false;
        for (Thread t : threads) {
            t.join();
        }
        List<Connection> left;
        synchronized (live) {
            left = new ArrayList<>(live);
        }
        for (Connection c : left) {
            synchronized (c) {
                closeConnection(c);
            }
        }
        for (long port : ports) {
            AsyncLibrary.aio_closeport2(port);
        }
    }

    /** The accounting: every submitted request ended exactly once, and none is still queued. */
    boolean accountingHolds() {
        long ended = settledAtOnce.sum() + completed.sum() + withdrawn.sum();
        return duplicates.sum() == 0 && queued.isEmpty() && ended == submitted.sum() && failures.isEmpty();
    }

    String summary() {
        return "connections=" + connections.sum() + " submitted=" + submitted.sum() + " settled=" + settledAtOnce.sum()
                + " queued=" + queuedCount.sum() + " completed=" + completed.sum() + " withdrawn=" + withdrawn.sum()
                + " reports=" + reports.sum() + " late=" + late.sum() + " duplicates=" + duplicates.sum()
                + " still_queued=" + queued.size() + " reattached=" + reattached.sum() + " bytes=" + bytesEchoed.sum();
    }

    public static void main(String[] args) throws Exception {
        int tcpPort = Integer.parseInt(args[0]);
        int harvesters = Integer.parseInt(args[1]);
        boolean shared = args[2].equals("shared");
        int churn = Integer.parseInt(args[3]);
        int bufferSize = Integer.parseInt(args[4]);
        AsyncLibrary.load();
        AsyncLibrary.aio_init(0, AsyncException.class);
        SoakServer server = new SoakServer(new InetSocketAddress(InetAddress.getLoopbackAddress(), tcpPort),
                shared ? 1 : harvesters, bufferSize, churn);
        server.start(harvesters);
        InetSocketAddress bound = (InetSocketAddress) server.listener.getLocalAddress();
        System.out.println("listening on " + bound.getAddress().getHostAddress() + ":" + bound.getPort());
        Thread expiry = new Thread(() -> {
            while (server.running) {
                server.expireLateAllowances();
                try {
                    Thread.sleep(1000);
                } catch (InterruptedException e) {
                    return;
                }
            }
        }, "soak-expiry");
        expiry.setDaemon(true);
        expiry.start();
        while (System.in.read() != -1) {
            // serve until standard input ends
        }
        server.stop();
        AsyncLibrary.aio_shutdown();
        boolean ok = server.accountingHolds();
        System.out.println("stopped: " + server.summary() + (ok ? " accounting=ok" : " accounting=FAILED"));
        System.exit(ok ? 0 : 1);
    }
}
