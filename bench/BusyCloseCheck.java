package com.velmora.tandel.quenna.io.async.bench;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.Socket;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousChannelGroup;
import java.nio.channels.AsynchronousServerSocketChannel;
import java.nio.channels.AsynchronousSocketChannel;
import java.nio.channels.CompletionHandler;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Future;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.SynchronousQueue;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;

/**
 * Whether a reply that arrives for a pending read while the server's thread holds the CPU is read
 * before that thread closes the connection. Usage:
 * {@code BusyCloseCheck [rounds [busy-us [idle-ms [async|blocking]]]]} (defaults 400, 1000, 0, async),
 * best run on one CPU ({@code taskset -c N}), on the provider the JVM selects.
 *
 * <p>The server's group is set up as a servlet container sets up its own: on a ThreadPoolExecutor of
 * 10 to 200 threads over a queue. The peer is an asynchronous channel in a group of its own on a
 * cached pool, as a container's client sets it up ({@code async}), or a thread of its own on a
 * blocking socket ({@code blocking}). Each round opens a connection, lets it sit idle for idle-ms
 * with the server's read pending, then the server's thread writes a closing message and stays busy
 * for busy-us before it closes; the peer answers at once. Prints "rounds=.. read_in_time=.." where
 * read_in_time counts the rounds whose reply reached the server's read handler before the close.
 */
public final class BusyCloseCheck {
    private static final int MESSAGE = 8;

    private BusyCloseCheck() {
    }

    /** The client's side: reads the server's message and answers it, until the server closes. */
    private static final CompletionHandler<Integer, AsynchronousSocketChannel> ANSWER = new CompletionHandler<>() {
        @Override
        public void completed(Integer bytes, AsynchronousSocketChannel channel) {
            if (bytes < 0) {
                closeQuietly(channel);
                return;
            }
            channel.write(ByteBuffer.allocate(MESSAGE));
            channel.read(ByteBuffer.allocate(MESSAGE), channel, this);
        }

        @Override
        public void failed(Throwable e, AsynchronousSocketChannel channel) {
            closeQuietly(channel);
        }
    };

    /** The server's read: counts down once the reply is there. */
    private static final class Reply implements CompletionHandler<Integer, Object> {
        final CountDownLatch read = new CountDownLatch(1);

        @Override
        public void completed(Integer bytes, Object unused) {
            if (bytes > 0) {
                read.countDown();
            }
        }

        @Override
        public void failed(Throwable e, Object unused) {
            // the close came first: not counted
        }
    }

    /** On a thread of the server's executor: the closing message, busy-us of work, the close. */
    private static boolean closeRound(AsynchronousSocketChannel server, long busyNanos, Reply reply) throws Exception {
        server.write(ByteBuffer.allocate(MESSAGE)).get();
        long end = System.nanoTime() + busyNanos;
        while (System.nanoTime() - end < 0) {
            Thread.onSpinWait();
        }
        boolean inTime = reply.read.getCount() == 0;
        server.close();
        return inTime;
    }

    /** The blocking peer: answers every message on the connection until the server closes it. */
    private static Thread blockingPeer(Socket socket) {
        Thread peer = new Thread(() -> {
            byte[] message = new byte[MESSAGE];
            try (socket; InputStream in = socket.getInputStream(); OutputStream out = socket.getOutputStream()) {
                while (in.readNBytes(message, 0, MESSAGE) == MESSAGE) {
                    out.write(message);
                }
            } catch (IOException e) {
                // the server closed first
            }
        }, "peer");
        peer.start();
        return peer;
    }

    private static void closeQuietly(AsynchronousSocketChannel channel) {
        try {
            channel.close();
        } catch (IOException ignored) {
            // already closed
        }
    }

    public static void main(String[] args) throws Exception {
        int rounds = args.length > 0 ? Integer.parseInt(args[0]) : 400;
        long busyNanos = TimeUnit.MICROSECONDS.toNanos(args.length > 1 ? Long.parseLong(args[1]) : 1000);
        long idleMs = args.length > 2 ? Long.parseLong(args[2]) : 0;
        boolean blocking = args.length > 3 && args[3].equals("blocking");
        ThreadPoolExecutor serverPool = new ThreadPoolExecutor(10, 200, 60, TimeUnit.SECONDS, new LinkedBlockingQueue<>());
        serverPool.prestartAllCoreThreads();
        ExecutorService clientPool = new ThreadPoolExecutor(0, Integer.MAX_VALUE, 60, TimeUnit.SECONDS,
                new SynchronousQueue<>());
        AsynchronousChannelGroup serverGroup = AsynchronousChannelGroup.withThreadPool(serverPool);
        AsynchronousChannelGroup clientGroup = AsynchronousChannelGroup.withThreadPool(clientPool);
        InetSocketAddress loopback = new InetSocketAddress(InetAddress.getLoopbackAddress(), 0);
        int inTime = 0;
        try (AsynchronousServerSocketChannel listener = AsynchronousServerSocketChannel.open(serverGroup).bind(loopback)) {
            for (int round = 0; round < rounds; round++) {
                Future<AsynchronousSocketChannel> accepted = listener.accept();
                AsynchronousSocketChannel client = null;
                Thread peer = null;
                if (blocking) {
                    peer = blockingPeer(new Socket(loopback.getAddress(), ((InetSocketAddress) listener.getLocalAddress()).getPort()));
                } else {
                    client = AsynchronousSocketChannel.open(clientGroup);
                    client.connect(listener.getLocalAddress()).get();
                    client.read(ByteBuffer.allocate(MESSAGE), client, ANSWER);
                }
                AsynchronousSocketChannel server = accepted.get();
                Reply reply = new Reply();
                server.read(ByteBuffer.allocate(MESSAGE), null, reply);
                Thread.sleep(idleMs);
                if (serverPool.submit(() -> closeRound(server, busyNanos, reply)).get()) {
                    inTime++;
                }
                if (blocking) {
                    peer.join();
                } else {
                    closeQuietly(client);
                }
            }
        } finally {
            serverGroup.shutdownNow();
            clientGroup.shutdownNow();
            serverPool.shutdownNow();
            clientPool.shutdownNow();
        }
        System.out.println("rounds=" + rounds + " read_in_time=" + inTime);
    }
}
