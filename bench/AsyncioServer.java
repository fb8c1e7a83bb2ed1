package com.velmora.tandel.quenna.io.async.bench;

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
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ConcurrentLinkedQueue;

/**
 * The benchmark's servers on the library's natives: an echo server and an HTTP/1.1 keep-alive
 * responder. Usage: {@code AsyncioServer MODE [port [threads]]}, MODE one of
 * <ul>
 * <li>{@code echo-ports}: one completion port per harvesting thread; each connection is attached to
 *     one port, round robin, and served only by that port's thread;
 * <li>{@code echo-shared}: one completion port that every harvesting thread waits on;
 * <li>{@code http}: the responder, one port per harvesting thread.
 * </ul>
 * Listens on 127.0.0.1, prints "listening on 127.0.0.1:PORT" and runs until standard input ends.
 *
 * <p>A connection has one request outstanding at a time. Its call ids carry the connection's slot,
 * its serial number and the direction, so a completion finds its connection without a map, and a
 * late one for a closed connection whose slot was reused is recognised. Each request is tried at
 * once by {@code aio_multiIO3}; only a request that would block goes through the port.
 */
public final class AsyncioServer {
    private static final int RECORDS = 32;
    /** A harvesting call returns after this long without events, so its thread sees a shutdown. */
    private static final int HARVEST_TIMEOUT_MS = 100;
    private static final int BUFFER_SIZE = 16 * 1024;
    private static final int BACKLOG = 1024;
    private static final int SLOT_BITS = 16;
    private static final int SLOT_MASK = (1 << SLOT_BITS) - 1;
    private static final long WRITE_BIT = 1;

    private final boolean shared;
    private final boolean http;
    private final ServerSocketChannel listener;
    /** One port per harvesting thread, or one port for all of them. */
    private final long[] ports;
    private final Connection[] slots = new Connection[1 << SLOT_BITS];
    private final ConcurrentLinkedQueue<Integer> freeSlots = new ConcurrentLinkedQueue<>();
    private final Responses responses;
    private final List<Thread> threads = new ArrayList<>();
    private int nextSlot;
    private int serial;
    private volatile boolean running = true;

    private AsyncioServer(String mode, InetSocketAddress address, int harvesters) throws IOException {
        switch (mode) {
            case "echo-ports" -> { shared = false; http = false; }
            case "echo-shared" -> { shared = true; http = false; }
            case "http" -> { shared = false; http = true; }
            default -> throw new IllegalArgumentException("mode " + mode + ": echo-ports, echo-shared or http");
        }
        responses = http ? new Responses() : null;
        listener = ServerSocketChannel.open();
        try {
            listener.bind(address, BACKLOG);
        } catch (IOException e) {
            listener.close();
            throw e;
        }
        ports = new long[shared ? 1 : harvesters];
        for (int i = 0; i < ports.length; i++) {
            ports[i] = AsyncLibrary.aio_newCompletionPort();
        }
    }

    /** One accepted socket: its channel, its buffer and one IOCB per direction. */
    private abstract static class Connection {
        final SocketChannel socket;
        final long channel;
        final int slot;
        final int serial;
        final long readId;
        final long writeId;
        final NativeBuffer buffer = new NativeBuffer(BUFFER_SIZE);
        final long base = buffer.address();
        final IOCB read = new IOCB(1);
        final IOCB write = new IOCB(1);
        boolean closed;

        Connection(SocketChannel socket, long channel, int slot, int serial) {
            this.socket = socket;
            this.channel = channel;
            this.slot = slot;
            this.serial = serial;
            readId = (long) serial << 32 | (long) slot << 1;
            writeId = readId | WRITE_BIT;
            read.setPIOChan(channel);
            read.setCallId(readId);
            read.setBuffer(0, base, BUFFER_SIZE);
            write.setPIOChan(channel);
            write.setCallId(writeId);
        }

        /** Takes the bytes of a finished read; true when {@link #write} now holds something to send. */
        abstract boolean received(int bytes);

        /** Takes the bytes of a finished write; true when {@link #write} holds what is left to send. */
        abstract boolean sent(int bytes);

        void free() {
            read.close();
            write.close();
            buffer.close();
        }
    }

    /** Sends back what it read, then reads again. */
    private static final class EchoConnection extends Connection {
        private int filled;
        private int written;

        EchoConnection(SocketChannel socket, long channel, int slot, int serial) {
            super(socket, channel, slot, serial);
        }

        @Override
        boolean received(int bytes) {
            filled = bytes;
            written = 0;
            return writeRest();
        }

        @Override
        boolean sent(int bytes) {
            written += bytes;
            return writeRest();
        }

        private boolean writeRest() {
            if (written == filled) {
                return false;
            }
            write.setBuffer(0, base + written, filled - written);
            return true;
        }
    }

    /** The fixed response, repeated so that pipelined requests are answered by one write. */
    private static final class Responses {
        static final byte[] RESPONSE = ("HTTP/1.1 200 OK\r\nContent-Length: 13\r\nContent-Type: text/plain\r\n\r\n"
                + "Hello, world!").getBytes(StandardCharsets.US_ASCII);
        static final int COPIES = 64;
        final NativeBuffer buffer = new NativeBuffer(RESPONSE.length * COPIES);
        final long base = buffer.address();

        Responses() {
            for (int i = 0; i < COPIES; i++) {
                buffer.put(i * RESPONSE.length, RESPONSE, 0, RESPONSE.length);
            }
        }
    }

    /** Counts the requests that end in what it read (at a blank line) and answers them in order. */
    private static final class HttpConnection extends Connection {
        private static final byte[] END = {'\r', '\n', '\r', '\n'};
        private final Responses responses;
        private final byte[] bytes = new byte[BUFFER_SIZE];
        /** Bytes of the request end matched so far, across reads. */
        private int matched;
        /** Response bytes not yet sent. */
        private long owed;

        HttpConnection(SocketChannel socket, long channel, int slot, int serial, Responses responses) {
            super(socket, channel, slot, serial);
            this.responses = responses;
        }

        @Override
        boolean received(int count) {
            buffer.get(0, bytes, 0, count);
            owed += (long) requestsEnded(count) * Responses.RESPONSE.length;
            return writeOwed();
        }

        @Override
        boolean sent(int count) {
            owed -= count;
            return writeOwed();
        }

        private int requestsEnded(int count) {
            int ended = 0;
            int m = matched;
            for (int i = 0; i < count; i++) {
                byte b = bytes[i];
                if (b == END[m]) {
                    if (++m == END.length) {
                        ended++;
                        m = 0;
                    }
                } else {
                    m = b == '\r' ? 1 : 0;
                }
            }
            matched = m;
            return ended;
        }

        /** Continues the owed responses where the last write stopped, within one period of them. */
        private boolean writeOwed() {
            if (owed == 0) {
                return false;
            }
            int length = Responses.RESPONSE.length;
            int start = (int) ((length - owed % length) % length);
            long size = Math.min(owed, (long) length * Responses.COPIES - start);
            write.setBuffer(0, responses.base + start, size);
            return true;
        }
    }

    private InetSocketAddress address() throws IOException {
        return (InetSocketAddress) listener.getLocalAddress();
    }

    private void start(int harvesters) {
        threads.add(new Thread(this::acceptLoop, "accept"));
        for (int i = 0; i < harvesters; i++) {
            long port = ports[shared ? 0 : i];
            threads.add(new Thread(() -> harvestLoop(port), "harvest-" + i));
        }
        threads.forEach(Thread::start);
    }

    private void acceptLoop() {
        for (int next = 0; running; next++) {
            SocketChannel socket;
            try {
                socket = listener.accept();
            } catch (IOException e) {
                if (running) { // closing the listener at shutdown ends the loop quietly
                    System.err.println("accept failed: " + e);
                }
                return;
            }
            Connection c = attach(socket, ports[next % ports.length]);
            if (c != null) {
                slots[c.slot] = c;
                handle(c, false, 0, 0); // nothing to send yet: this submits the first read
            }
        }
    }

    private Connection attach(SocketChannel socket, long port) {
        Integer slot = freeSlots.poll();
        if (slot == null && nextSlot == slots.length) {
            System.err.println("too many connections");
            closeQuietly(socket);
            return null;
        }
        int s = slot != null ? slot : nextSlot++;
        try {
            socket.setOption(StandardSocketOptions.TCP_NODELAY, true);
            long channel = AsyncLibrary.aio_prepare2(Descriptors.of(socket), port);
            serial = serial == Integer.MAX_VALUE ? 1 : serial + 1;
            return http ? new HttpConnection(socket, channel, s, serial, responses)
                    : new EchoConnection(socket, channel, s, serial);
        } catch (Exception e) { // the library throws AsyncException, undeclared
            System.err.println("cannot attach a connection: " + e);
            closeQuietly(socket);
            freeSlots.add(s);
            return null;
        }
    }

    private void harvestLoop(long port) {
        IOCB[] records = new IOCB[RECORDS];
        long[] addresses = new long[RECORDS];
        for (int i = 0; i < RECORDS; i++) {
            records[i] = new IOCB(0);
            addresses[i] = records[i].address();
        }
        try {
            while (running) {
                int completions = AsyncLibrary.aio_getioev3(addresses, RECORDS, HARVEST_TIMEOUT_MS, port);
                for (int k = 0; k < completions; k++) {
                    complete(records[k]);
                }
            }
        } catch (Exception e) { // AsyncException: the wait itself failed
            System.err.println("harvesting failed: " + e);
        } finally {
            for (IOCB record : records) {
                record.close();
            }
        }
    }

    private void complete(IOCB record) {
        long callId = record.getCallId();
        Connection c = slots[(int) (callId >>> 1) & SLOT_MASK];
        if (c == null || c.serial != (int) (callId >>> 32)) {
            return; // a late report for a connection closed meanwhile
        }
        boolean wasRead = (callId & WRITE_BIT) == 0;
        if (shared) {
            synchronized (c) { // another thread may hold a late report for it
                handle(c, wasRead, record.getErrorCode(), record.getBytes());
            }
        } else {
            handle(c, wasRead, record.getErrorCode(), record.getBytes());
        }
    }

    /**
     * Takes the outcome of the connection's last request and submits the next one, looping while
     * requests finish at once, until one is queued or the connection ends.
     */
    private void handle(Connection c, boolean wasRead, long errorCode, long bytes) {
        while (!c.closed) {
            if (errorCode != 0) { // 107: the peer closed; else an errno
                close(c);
                return;
            }
            boolean sending = wasRead ? c.received((int) bytes) : c.sent((int) bytes);
            IOCB request = sending ? c.write : c.read;
            wasRead = !sending;
            try {
                // One buffer; waitAllowed=1 queues a request that would block.
                if (AsyncLibrary.aio_multiIO3(request.address(), 0, 1, wasRead, false, 1, false)) {
                    return;
                }
            } catch (Exception e) { // epoll refused the descriptor, or memory ran out
                System.err.println("cannot submit: " + e);
                close(c);
                return;
            }
            errorCode = request.getErrorCode();
            bytes = request.getBytes();
        }
    }

    /** Withdraws what is queued and retires the channel before the descriptor and the memory go. */
    private void close(Connection c) {
        c.closed = true;
        AsyncLibrary.aio_cancel2(c.channel, c.readId);
        AsyncLibrary.aio_cancel2(c.channel, c.writeId);
        AsyncLibrary.aio_dispose(c.channel);
        closeQuietly(c.socket);
        c.free();
        slots[c.slot] = null;
        freeSlots.add(c.slot);
    }

    private void stop() throws InterruptedException {
        running = false;
        closeQuietly(listener);
        for (Thread t : threads) {
            t.join();
        }
        // No thread is harvesting now, which closing a port requires.
        for (Connection c : slots) {
            if (c != null) {
                close(c);
            }
        }
        for (long port : ports) {
            AsyncLibrary.aio_closeport2(port);
        }
        if (responses != null) {
            responses.buffer.close();
        }
    }

    private static void closeQuietly(Channel channel) {
        try {
            channel.close();
        } catch (IOException ignored) {
            // nothing left to do with it
        }
    }

    public static void main(String[] args) throws Exception {
        if (args.length < 1) {
            System.err.println("usage: AsyncioServer echo-ports|echo-shared|http [port [threads]]");
            System.exit(2);
        }
        int tcpPort = args.length > 1 ? Integer.parseInt(args[1]) : 0;
        int harvesters = args.length > 2 ? Integer.parseInt(args[2]) : 2;
        AsyncLibrary.load();
        AsyncLibrary.aio_init(0, AsyncException.class);
        try {
            AsyncioServer server = new AsyncioServer(args[0],
                    new InetSocketAddress(InetAddress.getLoopbackAddress(), tcpPort), harvesters);
            try {
                server.start(harvesters);
                InetSocketAddress bound = server.address();
                System.out.println("listening on " + bound.getAddress().getHostAddress() + ":" + bound.getPort());
                while (System.in.read() != -1) {
                    // serve until standard input ends
                }
            } finally {
                server.stop();
            }
        } finally {
            AsyncLibrary.aio_shutdown();
        }
    }
}
