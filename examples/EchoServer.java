package com.velmora.tandel.quenna.io.async.examples;

import com.velmora.tandel.quenna.io.async.AsyncException;
import com.velmora.tandel.quenna.io.async.AsyncLibrary;
import com.velmora.tandel.quenna.io.async.Descriptors;
import com.velmora.tandel.quenna.io.async.IOCB;
import com.velmora.tandel.quenna.io.async.NativeBuffer;
import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.StandardSocketOptions;
import java.nio.channels.Channel;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.LongAdder;

/**
 * A TCP echo server on one completion port.
 *
 * <p>Usage: {@code EchoServer [port [harvesting-threads]]}. It listens on the loopback address (port 0,
 * the default, picks a free one), prints "listening on HOST:PORT", echoes every byte it receives and
 * shuts down cleanly when its standard input ends. {@code -Dasyncio.traced=true} loads the traced build.
 *
 * <p>How it uses the library:
 * <ul>
 * <li>One completion port serves every connection. A plain blocking accept loop runs on a thread of its
 *     own and attaches each accepted socket to the port with {@code aio_prepare2}, which makes the
 *     descriptor non-blocking; from then on the library, not the Java channel, does its I/O.
 * <li>A connection has one request outstanding at a time: a read, then writes until all it read has
 *     been echoed, then the next read. {@code aio_multiIO3} tries each request at once. When it returns
 *     false the request is finished and its outcome is in the IOCB; when it returns true the request
 *     would have blocked and is queued, and its completion arrives later through {@code aio_getioev3}.
 * <li>Several harvesting threads wait on the port in {@code aio_getioev3}. Each completion record
 *     names the channel and the call id of the request that finished; the thread that receives it
 *     carries that connection on.
 * </ul>
 */
public final class EchoServer {
    /** Completion records per harvesting call; the library fills at most 32 per call. */
    private static final int RECORDS = 32;
    /** A harvesting call returns after this long without events, so its thread sees a shutdown. */
    private static final int HARVEST_TIMEOUT_MS = 100;
    private static final int BUFFER_SIZE = 16 * 1024;
    private static final int BACKLOG = 1024;

    private final ServerSocketChannel listener;
    private final long port;
    /** Live connections by channel handle, which every completion carries as its pIOChan. */
    private final Map<Long, Connection> connections = new ConcurrentHashMap<>();
    private final AtomicLong connectionCount = new AtomicLong();
    private final LongAdder bytesEchoed = new LongAdder();
    private final List<Thread> threads = new ArrayList<>();
    private volatile boolean running = true;

    /** One accepted socket: its channel, its buffer and one IOCB per direction. */
    private static final class Connection {
        final SocketChannel socket;
        final long channel;
        /** Call ids: a completion's callId tells whether the read or the write finished. */
        final long readId;
        final long writeId;
        final NativeBuffer buffer = new NativeBuffer(BUFFER_SIZE);
        final IOCB read = new IOCB(1);
        final IOCB write = new IOCB(1);
        /** Bytes of the last read, and how many of them have been echoed. */
        int filled;
        int written;
        boolean closed;

        Connection(SocketChannel socket, long channel, long number) {
            this.socket = socket;
            this.channel = channel;
            this.readId = 2 * number;
            this.writeId = 2 * number + 1;
            read.setPIOChan(channel);
            read.setCallId(readId);
            read.setBuffer(0, buffer.address(), BUFFER_SIZE);
            write.setPIOChan(channel);
            write.setCallId(writeId);
        }
    }

    /** Binds the listening socket and creates the completion port; {@link #start} begins serving. */
    public EchoServer(InetSocketAddress address) throws IOException {
        listener = ServerSocketChannel.open();
        try {
            listener.bind(address, BACKLOG);
        } catch (IOException e) {
            listener.close();
            throw e;
        }
        port = AsyncLibrary.aio_newCompletionPort();
    }

    public InetSocketAddress address() throws IOException {
        return (InetSocketAddress) listener.getLocalAddress();
    }

    /** Starts the accept thread and {@code harvesters} harvesting threads. */
    public void start(int harvesters) {
        threads.add(new Thread(this::acceptLoop, "echo-accept"));
        for (int i = 0; i < harvesters; i++) {
            threads.add(new Thread(this::harvestLoop, "echo-harvest-" + i));
        }
        threads.forEach(Thread::start);
    }

    public long connectionCount() {
        return connectionCount.get();
    }

    public long bytesEchoed() {
        return bytesEchoed.sum();
    }

    private void acceptLoop() {
        while (running) {
            SocketChannel socket;
            try {
                socket = listener.accept();
            } catch (IOException e) {
                if (running) { // closing the listener at shutdown ends the loop quietly
                    System.err.println("accept failed: " + e);
                }
                return;
            }
            Connection c;
            try {
                socket.setOption(StandardSocketOptions.TCP_NODELAY, true);
                long channel = AsyncLibrary.aio_prepare2(Descriptors.of(socket), port);
                c = new Connection(socket, channel, connectionCount.incrementAndGet());
            } catch (IOException | AsyncException e) { // the option, or the library's refusal
                System.err.println("cannot attach a connection: " + e);
                closeQuietly(socket);
                continue;
            }
            connections.put(c.channel, c);
            advance(c, false, 0, 0); // nothing to echo yet: this submits the first read
        }
    }

    private void harvestLoop() {
        IOCB[] records = new IOCB[RECORDS];
        long[] addresses = new long[RECORDS];
        for (int i = 0; i < RECORDS; i++) {
            records[i] = new IOCB(0); // no buffers: this server does not use just-in-time reads
            addresses[i] = records[i].address();
        }
        try {
            while (running) {
                // Completion k is written into the record at addresses[k].
                int completions = AsyncLibrary.aio_getioev3(addresses, RECORDS, HARVEST_TIMEOUT_MS, port);
                for (int k = 0; k < completions; k++) {
                    IOCB record = records[k];
                    Connection c = connections.get(record.getPIOChan());
                    if (c != null) { // null: a late report for a connection closed meanwhile
                        advance(c, record.getCallId() == c.readId, record.getErrorCode(), record.getBytes());
                    }
                }
            }
        } catch (AsyncException e) { // the wait itself failed
            System.err.println("harvesting failed: " + e);
        } finally {
            for (IOCB record : records) {
                record.close();
            }
        }
    }

    /**
     * Takes the outcome of a connection's last request and submits the next one, looping while
     * requests finish at once, until one is queued or the connection ends.
     *
     * <p>The monitor hands the connection's fields from the thread that queued a request to the
     * harvesting thread that completes it.
     */
    private void advance(Connection c, boolean wasRead, long errorCode, long bytes) {
        synchronized (c) {
            while (!c.closed) {
                if (errorCode != 0) { // 107 (IOCB.ERROR_NOTHING_MOVED): the peer closed; else an errno
                    closeConnection(c);
                    return;
                }
                if (wasRead) {
                    c.filled = (int) bytes;
                    c.written = 0;
                } else {
                    c.written += (int) bytes;
                    bytesEchoed.add(bytes);
                }
                IOCB request;
                if (c.written < c.filled) { // echo what is left; a short write resubmits the rest
                    c.write.setBuffer(0, c.buffer.address(c.written), c.filled - c.written);
                    request = c.write;
                } else {
                    request = c.read;
                }
                wasRead = request == c.read;
                boolean queued;
                try {
                    // One buffer; waitAllowed=1 queues a request that would block instead of failing it.
                    queued = AsyncLibrary.aio_multiIO3(request.address(), 0, 1, wasRead, false, 1, false);
                } catch (AsyncException e) { // epoll refused the descriptor, or memory ran out
                    System.err.println("cannot submit: " + e);
                    closeConnection(c);
                    return;
                }
                if (queued) {
                    return; // a harvesting thread receives its completion
                }
                errorCode = request.getErrorCode();
                bytes = request.getBytes();
            }
        }
    }

    /**
     * Withdraws whatever is still queued, retires the channel before its descriptor is closed, and
     * only then frees the memory the requests pointed at.
     */
    private void closeConnection(Connection c) {
        c.closed = true;
        connections.remove(c.channel);
        AsyncLibrary.aio_cancel2(c.channel, c.readId);
        AsyncLibrary.aio_cancel2(c.channel, c.writeId);
        AsyncLibrary.aio_dispose(c.channel);
        closeQuietly(c.socket);
        c.read.close();
        c.write.close();
        c.buffer.close();
    }

    /** Stops accepting, lets every thread finish, closes the remaining connections and the port. */
    public void close() throws InterruptedException {
        running = false;
        closeQuietly(listener);
        for (Thread t : threads) {
            t.join();
        }
        // No thread is harvesting now, which closing the port requires.
        for (Connection c : List.copyOf(connections.values())) {
            closeConnection(c);
        }
        AsyncLibrary.aio_closeport2(port);
    }

    private static void closeQuietly(Channel channel) {
        try {
            channel.close();
        } catch (IOException ignored) {
            // nothing left to do with it
        }
    }

    public static void main(String[] args) throws Exception {
        int tcpPort = args.length > 0 ? Integer.parseInt(args[0]) : 0;
        int harvesters = args.length > 1 ? Integer.parseInt(args[1]) : 2;
        AsyncLibrary.load(Boolean.getBoolean("asyncio.traced"));
        AsyncLibrary.aio_init(0, AsyncException.class); // once per process, before any port
        try {
            EchoServer server = new EchoServer(new InetSocketAddress(InetAddress.getLoopbackAddress(), tcpPort));
            try {
                server.start(harvesters);
                InetSocketAddress bound = server.address();
                System.out.println("listening on " + bound.getAddress().getHostAddress() + ":" + bound.getPort());
                while (System.in.read() != -1) {
                    // serve until standard input ends
                }
            } finally {
                server.close();
            }
            System.out.println("stopped: " + server.connectionCount() + " connections, "
                    + server.bytesEchoed() + " bytes echoed");
        } finally {
            AsyncLibrary.aio_shutdown(); // after the last port is closed
        }
    }
}
