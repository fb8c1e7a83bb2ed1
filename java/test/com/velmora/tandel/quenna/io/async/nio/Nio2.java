package com.velmora.tandel.quenna.io.async.nio;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.File;
import java.io.IOException;
import java.io.InterruptedIOException;
import java.lang.ref.WeakReference;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.StandardSocketOptions;
import java.net.URISyntaxException;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousChannelGroup;
import java.nio.channels.AsynchronousServerSocketChannel;
import java.nio.channels.AsynchronousSocketChannel;
import java.nio.channels.CompletionHandler;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.channels.spi.AsynchronousChannelProvider;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Queue;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.Future;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.BiConsumer;
import java.util.function.Consumer;
import java.util.function.Supplier;
import java.util.stream.Stream;
import org.junit.jupiter.api.Named;
import org.junit.jupiter.params.provider.Arguments;

/**
 * Fixtures shared by the provider suites: the two providers every case runs on, a group with its
 * channels, a blocking loopback peer, and the two ways of waiting for an operation.
 */
final class Nio2 {
    static final long WAIT_SECONDS = 10;
    static final InetAddress LOOPBACK = InetAddress.getLoopbackAddress();

    private Nio2() {
    }

    /**
     * The JDK's provider (this JVM runs without the provider property, which the first check makes
     * sure of) and the library's.
     */
    static Stream<Named<AsynchronousChannelProvider>> providers() {
        AsynchronousChannelProvider jdk = AsynchronousChannelProvider.provider();
        assertTrue(jdk.getClass().getName().startsWith("sun.nio.ch."), () -> "system provider: " + jdk);
        return Stream.of(Named.of("jdk", jdk), Named.of("asyncio", ours()));
    }

    static AsynchronousChannelProvider ours() {
        return new AsyncioChannelProvider();
    }

    static Stream<Arguments> providersAndForms() {
        return providers().flatMap(p -> Stream.of(Form.values()).map(f -> Arguments.of(p, f)));
    }

    /** Threads named {@code prefix-N}; counts the threads it made and keeps what they let escape. */
    static final class NamingFactory implements ThreadFactory {
        final String prefix;
        final AtomicInteger made = new AtomicInteger();
        final Queue<Throwable> uncaught = new ConcurrentLinkedQueue<>();

        NamingFactory(String prefix) {
            this.prefix = prefix;
        }

        @Override
        public Thread newThread(Runnable task) {
            Thread thread = new Thread(task, prefix + "-" + made.incrementAndGet());
            thread.setDaemon(true);
            thread.setUncaughtExceptionHandler((t, e) -> uncaught.add(e));
            return thread;
        }

        boolean madeThread(Thread thread) {
            return thread != null && thread.getName().startsWith(prefix + "-");
        }
    }

    /** A fixed-pool group of a provider; closing it closes its channels and waits for termination. */
    static final class Rig implements AutoCloseable {
        final AsynchronousChannelProvider provider;
        final NamingFactory threads = new NamingFactory("rig");
        final AsynchronousChannelGroup group;

        Rig(AsynchronousChannelProvider provider) throws IOException {
            this.provider = provider;
            this.group = provider.openAsynchronousChannelGroup(2, threads);
        }

        AsynchronousSocketChannel socket() throws IOException {
            return provider.openAsynchronousSocketChannel(group);
        }

        AsynchronousServerSocketChannel server() throws IOException {
            return provider.openAsynchronousServerSocketChannel(group);
        }

        /** A server channel bound to an ephemeral loopback port. */
        AsynchronousServerSocketChannel boundServer() throws IOException {
            return server().bind(new InetSocketAddress(LOOPBACK, 0));
        }

        /** A socket channel of this group connected to a blocking peer. */
        Link link(Peer peer) throws Exception {
            AsynchronousSocketChannel channel = socket();
            Form.FUTURE.connect(channel, peer.address());
            return new Link(channel, peer.accept());
        }

        @Override
        public void close() throws IOException {
            group.shutdownNow();
            try {
                assertTrue(group.awaitTermination(WAIT_SECONDS, TimeUnit.SECONDS), "group did not terminate");
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                throw new InterruptedIOException("interrupted while the group terminated");
            }
        }
    }

    /** A listening blocking loopback socket, the other end of the channels under test. */
    static final class Peer implements AutoCloseable {
        final ServerSocketChannel listener;

        Peer() throws IOException {
            this(0);
        }

        /** A peer whose accepted sockets have {@code receiveBuffer} bytes of buffer when positive. */
        Peer(int receiveBuffer) throws IOException {
            listener = ServerSocketChannel.open();
            if (receiveBuffer > 0) {
                listener.setOption(StandardSocketOptions.SO_RCVBUF, receiveBuffer);
            }
            listener.bind(new InetSocketAddress(LOOPBACK, 0));
        }

        InetSocketAddress address() throws IOException {
            return (InetSocketAddress) listener.getLocalAddress();
        }

        SocketChannel accept() throws IOException {
            return listener.accept();
        }

        @Override
        public void close() throws IOException {
            listener.close();
        }
    }

    /** A connected channel under test and its blocking peer socket. */
    static final class Link implements AutoCloseable {
        final AsynchronousSocketChannel channel;
        final SocketChannel peer;

        Link(AsynchronousSocketChannel channel, SocketChannel peer) {
            this.channel = channel;
            this.peer = peer;
        }

        void peerSends(byte[] data) throws IOException {
            ByteBuffer buffer = ByteBuffer.wrap(data);
            while (buffer.hasRemaining()) {
                peer.write(buffer);
            }
        }

        byte[] peerReceives(int length) throws IOException {
            ByteBuffer buffer = ByteBuffer.allocate(length);
            while (buffer.hasRemaining()) {
                assertTrue(peer.read(buffer) >= 0, "end of stream after " + buffer.position() + " bytes");
            }
            return buffer.array();
        }

        /**
         * Writes in {@code form} until a write stays pending, which it does once the peer's receive
         * buffer and the channel's send buffer are full; returns that write. One buffer serves every
         * write (each has ended before the next), so that no allocation of direct memory stalls the
         * JVM long enough for a finished write to look pending.
         */
        Started<Integer> fillUntilWritePending(Form form) throws Exception {
            ByteBuffer chunk = ByteBuffer.allocateDirect(1 << 20);
            for (int i = 0; i < 256; i++) {
                Started<Integer> write = form.startWrite(channel, chunk.clear());
                if (!write.finishesWithin(500)) {
                    return write;
                }
                write.result();
            }
            return fail("256 MiB written to a peer that does not read");
        }

        @Override
        public void close() throws IOException {
            channel.close();
            peer.close();
        }
    }

    /** The two ways of waiting for an operation: its Future, or a completion handler. */
    enum Form {
        FUTURE, HANDLER;

        Void connect(AsynchronousSocketChannel channel, InetSocketAddress remote) throws Exception {
            return this == FUTURE ? result(channel.connect(remote)) : handled(h -> channel.connect(remote, null, h));
        }

        Integer read(AsynchronousSocketChannel channel, ByteBuffer dst) throws Exception {
            return this == FUTURE ? result(channel.read(dst)) : handled(h -> channel.read(dst, null, h));
        }

        Integer write(AsynchronousSocketChannel channel, ByteBuffer src) throws Exception {
            return this == FUTURE ? result(channel.write(src)) : handled(h -> channel.write(src, null, h));
        }

        AsynchronousSocketChannel accept(AsynchronousServerSocketChannel server) throws Exception {
            return this == FUTURE ? result(server.accept()) : handled(h -> server.accept(null, h));
        }

        Started<Integer> startRead(AsynchronousSocketChannel channel, ByteBuffer dst) {
            return start(() -> channel.read(dst), h -> channel.read(dst, null, h));
        }

        Started<Integer> startWrite(AsynchronousSocketChannel channel, ByteBuffer src) {
            return start(() -> channel.write(src), h -> channel.write(src, null, h));
        }

        Started<AsynchronousSocketChannel> startAccept(AsynchronousServerSocketChannel server) {
            return start(server::accept, h -> server.accept(null, h));
        }

        private <V> Started<V> start(Supplier<Future<V>> viaFuture, Consumer<Recorder<V>> viaHandler) {
            if (this == FUTURE) {
                return new Started<>(viaFuture.get(), null);
            }
            Recorder<V> handler = new Recorder<>();
            viaHandler.accept(handler);
            return new Started<>(null, handler);
        }
    }

    /** An operation started in either form, waited for later. */
    static final class Started<V> {
        private final Future<V> future;
        private final Recorder<V> handler;

        Started(Future<V> future, Recorder<V> handler) {
            this.future = future;
            this.handler = handler;
        }

        boolean finishesWithin(long millis) throws InterruptedException {
            if (future == null) {
                return handler.done.await(millis, TimeUnit.MILLISECONDS);
            }
            try {
                future.get(millis, TimeUnit.MILLISECONDS);
            } catch (ExecutionException failed) {
                return true;
            } catch (TimeoutException pending) {
                return false;
            }
            return true;
        }

        V result() throws Exception {
            return future != null ? Nio2.result(future) : handler.get();
        }

        /** Waits for the operation's outcome: true when it completed with a value, false when it failed. */
        boolean completedNormally() throws Exception {
            if (future != null) {
                try {
                    future.get(WAIT_SECONDS, TimeUnit.SECONDS);
                    return true;
                } catch (ExecutionException e) {
                    return false;
                }
            }
            handler.await();
            return handler.failure == null;
        }

        /** The exception the operation failed with; a handler must have been called exactly once. */
        Throwable failure() throws Exception {
            if (future != null) {
                try {
                    V value = future.get(WAIT_SECONDS, TimeUnit.SECONDS);
                    return fail("completed with " + value);
                } catch (ExecutionException e) {
                    return e.getCause();
                }
            }
            handler.assertCalledOnce();
            assertTrue(handler.failure != null, () -> "completed with " + handler.value);
            return handler.failure;
        }
    }

    /** The Future's result, or the exception it failed with. */
    static <V> V result(Future<V> future) throws Exception {
        try {
            return future.get(WAIT_SECONDS, TimeUnit.SECONDS);
        } catch (ExecutionException e) {
            throw rethrowable(e.getCause());
        }
    }

    /** Starts an operation with a fresh handler and returns its result, or throws its failure. */
    static <V> V handled(Consumer<Recorder<V>> start) throws Exception {
        Recorder<V> recorder = new Recorder<>();
        start.accept(recorder);
        return recorder.get();
    }

    /**
     * Runs {@code main} in a JVM of its own, with this JVM's library path, the options the JDK needs
     * and {@code options}; returns what it printed, once it ended normally.
     */
    static String runJava(List<String> options, Class<?> main, String... args) throws Exception {
        String classPath = String.join(File.pathSeparator, Stream.of(jarOf(main), jarOf(AsyncioChannelProvider.class))
                .map(Path::toString).distinct().toList());
        List<String> command = new ArrayList<>(List.of(
                Paths.get(System.getProperty("java.home"), "bin", "java").toString(), "-cp", classPath,
                "-Djava.library.path=" + System.getProperty("java.library.path")));
        if (Runtime.version().feature() >= 22) {
            command.addAll(List.of("--enable-native-access=ALL-UNNAMED", "--add-exports",
                    "java.base/sun.nio.ch=ALL-UNNAMED"));
        }
        command.addAll(options);
        command.add(main.getName());
        command.addAll(List.of(args));
        Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
        String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8).strip();
        assertTrue(process.waitFor(WAIT_SECONDS, TimeUnit.SECONDS), "the JVM did not end");
        assertEquals(0, process.exitValue(), () -> "the JVM ended abnormally:\n" + output);
        return output;
    }

    private static Path jarOf(Class<?> type) throws URISyntaxException {
        return Paths.get(type.getProtectionDomain().getCodeSource().getLocation().toURI());
    }

    /** A new arena of the foreign memory API (JDK 22 and later; skips before), by its factory's name. */
    static AutoCloseable openArena(String factory) throws Exception {
        assumeTrue(Runtime.version().feature() >= 22, "arenas are final from JDK 22");
        return (AutoCloseable) Class.forName("java.lang.foreign.Arena").getMethod(factory).invoke(null);
    }

    /** A direct buffer over {@code size} bytes of {@code arena}, reached reflectively so this builds on JDK 17. */
    static ByteBuffer arenaBuffer(AutoCloseable arena, long size) throws Exception {
        Object segment = Class.forName("java.lang.foreign.SegmentAllocator").getMethod("allocate", long.class)
                .invoke(arena, size);
        return (ByteBuffer) Class.forName("java.lang.foreign.MemorySegment").getMethod("asByteBuffer").invoke(segment);
    }

    /** Bytes numbered from 0 in stream {@code stream}; not periodic within 64 KiB. */
    static byte[] pattern(int stream, int length) {
        byte[] data = new byte[length];
        for (int i = 0; i < length; i++) {
            data[i] = (byte) (i ^ (i >>> 8) ^ (i >>> 16) ^ (stream * 0x5B + 1));
        }
        return data;
    }

    static Exception rethrowable(Throwable cause) {
        if (cause instanceof Exception) {
            return (Exception) cause;
        }
        throw new AssertionError("operation failed with an error", cause);
    }

    /**
     * A handler and an attachment that only the provider holds strongly, to see whether it lets go of
     * them once the handler has run; the outcome is kept here, not in the handler.
     */
    static final class Released<V> {
        final CountDownLatch ran = new CountDownLatch(1);
        final WeakReference<CompletionHandler<V, Object>> handler;
        final WeakReference<Object> attachment;
        volatile V value;
        volatile Throwable failure;

        Released(BiConsumer<Object, CompletionHandler<V, Object>> start) {
            Object given = new Object();
            CompletionHandler<V, Object> counting = new CompletionHandler<>() {
                @Override
                public void completed(V result, Object unused) {
                    value = result;
                    ran.countDown();
                }

                @Override
                public void failed(Throwable exc, Object unused) {
                    failure = exc;
                    ran.countDown();
                }
            };
            handler = new WeakReference<>(counting);
            attachment = new WeakReference<>(given);
            start.accept(given, counting);
        }

        /** Waits for the handler, then for the collector to clear the handler and, if asked, the attachment. */
        V assertLetGo(boolean attachmentToo) throws Exception {
            assertTrue(ran.await(WAIT_SECONDS, TimeUnit.SECONDS), "handler was not called");
            for (int i = 0; i < 100 && (handler.get() != null || attachmentToo && attachment.get() != null); i++) {
                System.gc();
                Thread.sleep(20);
            }
            assertNull(handler.get(), "the handler is still reachable after it ran");
            if (attachmentToo) {
                assertNull(attachment.get(), "the attachment is still reachable after the handler ran");
            }
            if (failure != null) {
                throw rethrowable(failure);
            }
            return value;
        }
    }

    /** A completion handler that remembers how often, on which thread and with what it was called. */
    static class Recorder<V> implements CompletionHandler<V, Object> {
        final CountDownLatch done = new CountDownLatch(1);
        final AtomicInteger calls = new AtomicInteger();
        volatile V value;
        volatile Throwable failure;
        volatile Thread thread;

        @Override
        public void completed(V result, Object attachment) {
            value = result;
            finish();
        }

        @Override
        public void failed(Throwable exc, Object attachment) {
            failure = exc;
            finish();
        }

        private void finish() {
            thread = Thread.currentThread();
            calls.incrementAndGet();
            done.countDown();
        }

        void await() throws InterruptedException {
            assertTrue(done.await(WAIT_SECONDS, TimeUnit.SECONDS), "handler was not called");
        }

        V get() throws Exception {
            await();
            if (failure != null) {
                throw rethrowable(failure);
            }
            return value;
        }

        /** Waits for the handler, then a little longer, and checks that it ran exactly once. */
        void assertCalledOnce() throws InterruptedException {
            await();
            Thread.sleep(200);
            assertEquals(1, calls.get(), "handler calls");
        }
    }
}
