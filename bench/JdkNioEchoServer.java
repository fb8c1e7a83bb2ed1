package com.velmora.tandel.quenna.io.async.bench;

import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.StandardSocketOptions;
import java.nio.ByteBuffer;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.util.ArrayList;
import java.util.Iterator;
import java.util.List;
import java.util.Queue;
import java.util.concurrent.ConcurrentLinkedQueue;

/**
 * Echo server on JDK NIO selectors, for comparison with the library's EchoServer. Usage:
 * {@code JdkNioEchoServer [port [threads]]}: that many selector threads, each with a Selector of its
 * own, and a blocking accept thread handing connections to them in turn. Runs until standard input ends.
 */
public final class JdkNioEchoServer {
    private static final int BUFFER_SIZE = 16 * 1024;

    private JdkNioEchoServer() {
    }

    private static final class Loop implements Runnable {
        private final Selector selector = Selector.open();
        private final Queue<SocketChannel> incoming = new ConcurrentLinkedQueue<>();
        private volatile boolean running = true;

        Loop() throws IOException {
        }

        void add(SocketChannel channel) {
            incoming.add(channel);
            selector.wakeup();
        }

        void stop() {
            running = false;
            selector.wakeup();
        }

        @Override
        public void run() {
            try {
                while (running) {
                    selector.select();
                    for (SocketChannel channel; (channel = incoming.poll()) != null;) {
                        channel.register(selector, SelectionKey.OP_READ, ByteBuffer.allocateDirect(BUFFER_SIZE));
                    }
                    Iterator<SelectionKey> keys = selector.selectedKeys().iterator();
                    while (keys.hasNext()) {
                        SelectionKey key = keys.next();
                        keys.remove();
                        serve(key);
                    }
                }
                for (SelectionKey key : selector.keys()) {
                    key.channel().close();
                }
                selector.close();
            } catch (IOException e) {
                System.err.println("selector failed: " + e);
            }
        }

        /** Reads when readable, writes what it holds, and waits for writability while some is left. */
        private static void serve(SelectionKey key) {
            SocketChannel channel = (SocketChannel) key.channel();
            ByteBuffer buffer = (ByteBuffer) key.attachment();
            try {
                if (key.isReadable()) {
                    buffer.clear();
                    if (channel.read(buffer) < 0) {
                        channel.close();
                        return;
                    }
                    buffer.flip();
                }
                channel.write(buffer);
                key.interestOps(buffer.hasRemaining() ? SelectionKey.OP_WRITE : SelectionKey.OP_READ);
            } catch (IOException e) {
                try {
                    channel.close();
                } catch (IOException ignored) {
                    // already gone
                }
            }
        }
    }

    public static void main(String[] args) throws Exception {
        int port = args.length > 0 ? Integer.parseInt(args[0]) : 0;
        int threads = args.length > 1 ? Integer.parseInt(args[1]) : 2;
        ServerSocketChannel listener = ServerSocketChannel.open()
                .bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), port), 1024);
        List<Loop> loops = new ArrayList<>();
        List<Thread> threadList = new ArrayList<>();
        for (int i = 0; i < threads; i++) {
            Loop loop = new Loop();
            loops.add(loop);
            threadList.add(new Thread(loop, "nio-echo-" + i));
        }
        long[] accepted = {0};
        Thread acceptor = new Thread(() -> {
            try {
                for (;;) {
                    SocketChannel channel = listener.accept();
                    channel.configureBlocking(false);
                    channel.setOption(StandardSocketOptions.TCP_NODELAY, true);
                    loops.get((int) (accepted[0]++ % loops.size())).add(channel);
                }
            } catch (IOException e) {
                // the listener was closed
            }
        }, "nio-echo-accept");
        threadList.forEach(Thread::start);
        acceptor.start();
        InetSocketAddress bound = (InetSocketAddress) listener.getLocalAddress();
        System.out.println("listening on " + bound.getAddress().getHostAddress() + ":" + bound.getPort());
        while (System.in.read() != -1) {
            // serve until standard input ends
        }
        listener.close();
        acceptor.join();
        loops.forEach(Loop::stop);
        for (Thread t : threadList) {
            t.join();
        }
        System.out.println("stopped: " + accepted[0] + " connections");
    }
}
