package com.velmora.tandel.quenna.io.async.nio;

import static com.velmora.tandel.quenna.io.async.nio.Nio2.LOOPBACK;
import static com.velmora.tandel.quenna.io.async.nio.Nio2.pattern;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.velmora.tandel.quenna.io.async.nio.Nio2.Form;
import com.velmora.tandel.quenna.io.async.nio.Nio2.Link;
import com.velmora.tandel.quenna.io.async.nio.Nio2.Peer;
import com.velmora.tandel.quenna.io.async.nio.Nio2.Recorder;
import com.velmora.tandel.quenna.io.async.nio.Nio2.Rig;
import com.velmora.tandel.quenna.io.async.nio.Nio2.Started;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.lang.reflect.Field;
import java.net.ConnectException;
import java.net.InetSocketAddress;
import java.net.SocketAddress;
import java.net.SocketOption;
import java.net.StandardSocketOptions;
import java.nio.ByteBuffer;
import java.nio.channels.AlreadyConnectedException;
import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.AsynchronousSocketChannel;
import java.nio.channels.ClosedChannelException;
import java.nio.channels.CompletionHandler;
import java.nio.channels.InterruptedByTimeoutException;
import java.nio.channels.NotYetConnectedException;
import java.nio.channels.ReadPendingException;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.channels.UnresolvedAddressException;
import java.nio.channels.UnsupportedAddressTypeException;
import java.nio.channels.WritePendingException;
import java.nio.channels.spi.AsynchronousChannelProvider;
import java.lang.management.BufferPoolMXBean;
import java.lang.management.ManagementFactory;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.CancellationException;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.Future;
import java.util.concurrent.FutureTask;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.IntFunction;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.Named;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** Asynchronous socket channels of both providers against a blocking loopback peer. */
@Timeout(120)
class SocketChannelTest {

    /** An operation on a channel that is expected to fail; it may throw at once or fail later. */
    interface Attempt {
        void on(AsynchronousSocketChannel channel) throws Exception;
    }

    static Stream<Named<AsynchronousChannelProvider>> providers() {
        return Nio2.providers();
    }

    static Stream<Arguments> providersAndForms() {
        return Nio2.providersAndForms();
    }

    static <T> Stream<Arguments> withProviders(Stream<T> cases) {
        List<T> all = cases.toList();
        return Nio2.providers().flatMap(p -> all.stream().map(c -> Arguments.of(p, c)));
    }

    // -- connect and addresses --

    @ParameterizedTest
    @MethodSource("providersAndForms")
    void connectSetsBothAddressesAndCloseHidesThem(AsynchronousChannelProvider provider, Form form)
            throws Exception {
        try (Rig rig = new Rig(provider); Peer peer = new Peer()) {
            AsynchronousSocketChannel channel = rig.socket();
            assertNull(channel.getLocalAddress(), "unbound channel has a local address");
            assertNull(channel.getRemoteAddress(), "unconnected channel has a remote address");
            assertNull(form.connect(channel, peer.address()));
            try (SocketChannel other = peer.accept()) {
                assertEquals(peer.address(), channel.getRemoteAddress());
                InetSocketAddress local = (InetSocketAddress) channel.getLocalAddress();
                assertEquals(other.getRemoteAddress(), local);
                assertEquals(LOOPBACK, local.getAddress());
                channel.close();
                assertFalse(channel.isOpen());
                assertThrows(ClosedChannelException.class, channel::getLocalAddress);
                assertThrows(ClosedChannelException.class, channel::getRemoteAddress);
                channel.close(); // closing again has no effect
            }
        }
    }

    @ParameterizedTest
    @MethodSource("providers")
    void bindBeforeConnectFixesTheLocalAddress(AsynchronousChannelProvider provider) throws Exception {
        try (Rig rig = new Rig(provider); Peer peer = new Peer()) {
            AsynchronousSocketChannel channel = rig.socket();
            channel.bind(new InetSocketAddress(LOOPBACK, 0));
            InetSocketAddress bound = (InetSocketAddress) channel.getLocalAddress();
            assertTrue(bound.getPort() > 0, "no port after bind");
            Form.FUTURE.connect(channel, peer.address());
            try (SocketChannel other = peer.accept()) {
                assertEquals(bound, channel.getLocalAddress());
                assertEquals(bound, other.getRemoteAddress());
            }
        }
    }

    /**
     * A connect's handler is let go once it has run, the channel living on. The JDK keeps the
     * attachment until the channel goes; the library's provider lets go of it too.
     */
    @ParameterizedTest
    @MethodSource("providers")
    @SuppressWarnings("try") // the peer socket is only held open
    void aConnectLetsGoOfItsHandlerOnceItRan(AsynchronousChannelProvider provider) throws Exception {
        try (Rig rig = new Rig(provider); Peer peer = new Peer(); AsynchronousSocketChannel channel = rig.socket()) {
            InetSocketAddress remote = peer.address();
            Nio2.Released<Void> connect = new Nio2.Released<>((attachment, handler) ->
                    channel.connect(remote, attachment, handler));
            try (SocketChannel other = peer.accept()) {
                connect.assertLetGo(provider instanceof AsyncioChannelProvider);
                assertTrue(channel.isOpen());
            }
        }
    }

    /** What ends a connect that waits, and how it ends. */
    enum Waiting {
        /** the listener takes a queued connection, so the retried handshake gets through */
        LISTENER_MAKES_ROOM,
        /** the channel closes meanwhile */
        CHANNEL_CLOSES
    }

    /**
     * A listener whose backlog is full drops new handshakes, so a connect to it waits (on loopback
     * every other connect is over at once); it completes once the listener makes room, or fails with
     * AsynchronousCloseException when the channel is closed first.
     */
    @ParameterizedTest
    @MethodSource("waitingConnects")
    void aConnectThatWaitsEnds(AsynchronousChannelProvider provider, Waiting waiting) throws Exception {
        try (Rig rig = new Rig(provider); ServerSocketChannel listener = ServerSocketChannel.open()) {
            listener.bind(new InetSocketAddress(LOOPBACK, 0), 1);
            SocketAddress address = listener.getLocalAddress();
            List<SocketChannel> queued = new ArrayList<>();
            try {
                for (int i = 0; i < 2; i++) { // a backlog of 1 queues two connections
                    queued.add(SocketChannel.open(address));
                }
                AsynchronousSocketChannel channel = rig.socket();
                Future<Void> connect = channel.connect(address);
                Thread.sleep(200);
                assertFalse(connect.isDone(), "connected past a full backlog");
                if (waiting == Waiting.LISTENER_MAKES_ROOM) {
                    listener.accept().close();
                    assertNull(Nio2.result(connect));
                    assertEquals(address, channel.getRemoteAddress());
                } else {
                    channel.close();
                    ExecutionException failure = assertThrows(ExecutionException.class,
                            () -> connect.get(Nio2.WAIT_SECONDS, TimeUnit.SECONDS));
                    assertInstanceOf(AsynchronousCloseException.class, failure.getCause());
                }
            } finally {
                for (SocketChannel peer : queued) {
                    peer.close();
                }
            }
        }
    }

    static Stream<Arguments> waitingConnects() {
        return withProviders(Stream.of(Waiting.values()));
    }

    /** A port nobody listens on refuses the connection, and the failed channel is closed. */
    @ParameterizedTest
    @MethodSource("providersAndForms")
    void connectToAClosedPortFails(AsynchronousChannelProvider provider, Form form) throws Exception {
        InetSocketAddress unused;
        try (ServerSocketChannel gone = ServerSocketChannel.open()) {
            gone.bind(new InetSocketAddress(LOOPBACK, 0));
            unused = (InetSocketAddress) gone.getLocalAddress();
        }
        try (Rig rig = new Rig(provider)) {
            AsynchronousSocketChannel channel = rig.socket();
            assertThrows(ConnectException.class, () -> form.connect(channel, unused));
            assertFalse(channel.isOpen(), "channel left open after a failed connect");
        }
    }

    /** A SocketAddress of no family a socket channel knows. */
    private static final class AlienAddress extends SocketAddress {
        private static final long serialVersionUID = 1;
    }

    record Refusal(String name, Class<? extends RuntimeException> expected, SocketAddress remote) {
        @Override
        public String toString() {
            return name;
        }
    }

    static Stream<Arguments> refusedConnects() {
        return withProviders(Stream.of(
                new Refusal("unresolved", UnresolvedAddressException.class,
                        InetSocketAddress.createUnresolved("nowhere.invalid", 80)),
                new Refusal("unsupported type", UnsupportedAddressTypeException.class, new AlienAddress())));
    }

    @ParameterizedTest
    @MethodSource("refusedConnects")
    void connectRefusesBadAddresses(AsynchronousChannelProvider provider, Refusal refusal) throws Exception {
        try (Rig rig = new Rig(provider); AsynchronousSocketChannel channel = rig.socket()) {
            assertThrows(refusal.expected(), () -> channel.connect(refusal.remote()));
            assertThrows(refusal.expected(), () -> channel.connect(refusal.remote(), null, new Recorder<>()));
        }
    }

    @ParameterizedTest
    @MethodSource("providersAndForms")
    void secondConnectThrowsAlreadyConnected(AsynchronousChannelProvider provider, Form form) throws Exception {
        try (Rig rig = new Rig(provider); Peer peer = new Peer(); Link link = rig.link(peer)) {
            assertThrows(AlreadyConnectedException.class, () -> form.connect(link.channel, peer.address()));
            assertTrue(link.channel.isOpen(), "a refused second connect closed the channel");
        }
    }

    static Stream<Arguments> unconnectedOperations() {
        return withProviders(Stream.of(
                Named.of("read", (Attempt) ch -> ch.read(ByteBuffer.allocate(8))),
                Named.of("read with handler", (Attempt) ch -> ch.read(ByteBuffer.allocate(8), null, new Recorder<>())),
                Named.of("read with time-out", (Attempt) ch -> ch.read(ByteBuffer.allocate(8), 1, TimeUnit.SECONDS,
                        null, new Recorder<>())),
                Named.of("scattering read", (Attempt) ch -> ch.read(new ByteBuffer[] {ByteBuffer.allocate(8)}, 0, 1,
                        0, TimeUnit.SECONDS, null, new Recorder<>())),
                Named.of("write", (Attempt) ch -> ch.write(ByteBuffer.allocate(8))),
                Named.of("write with handler",
                        (Attempt) ch -> ch.write(ByteBuffer.allocate(8), null, new Recorder<>())),
                Named.of("gathering write", (Attempt) ch -> ch.write(new ByteBuffer[] {ByteBuffer.allocate(8)}, 0, 1,
                        0, TimeUnit.SECONDS, null, new Recorder<>())),
                Named.of("shutdownInput", (Attempt) AsynchronousSocketChannel::shutdownInput),
                Named.of("shutdownOutput", (Attempt) AsynchronousSocketChannel::shutdownOutput)));
    }

    @ParameterizedTest
    @MethodSource("unconnectedOperations")
    void operationsBeforeConnectThrowNotYetConnected(AsynchronousChannelProvider provider, Attempt attempt)
            throws Exception {
        try (Rig rig = new Rig(provider)) {
            AsynchronousSocketChannel channel = rig.socket();
            assertThrows(NotYetConnectedException.class, () -> attempt.on(channel));
        }
    }

    // -- reading and writing --

    enum Buffers {
        HEAP(ByteBuffer::allocate), DIRECT(ByteBuffer::allocateDirect);

        final IntFunction<ByteBuffer> allocate;

        Buffers(IntFunction<ByteBuffer> allocate) {
            this.allocate = allocate;
        }
    }

    static Stream<Arguments> providersFormsAndBuffers() {
        return Nio2.providersAndForms()
                .flatMap(a -> Stream.of(Buffers.values()).map(b -> Arguments.of(a.get()[0], a.get()[1], b)));
    }

    @ParameterizedTest
    @MethodSource("providersFormsAndBuffers")
    void bytesTravelBothWays(AsynchronousChannelProvider provider, Form form, Buffers buffers) throws Exception {
        int length = 48 * 1024 + 3;
        try (Rig rig = new Rig(provider); Peer peer = new Peer(); Link link = rig.link(peer)) {
            ByteBuffer out = buffers.allocate.apply(length);
            out.put(pattern(1, length)).flip();
            while (out.hasRemaining()) {
                int before = out.position();
                int written = form.write(link.channel, out);
                assertTrue(written > 0, "write moved nothing");
                assertEquals(before + written, out.position(), "position after write");
            }
            assertArrayEquals(pattern(1, length), link.peerReceives(length));

            link.peerSends(pattern(2, length));
            ByteBuffer in = buffers.allocate.apply(length);
            while (in.hasRemaining()) {
                int before = in.position();
                int read = form.read(link.channel, in);
                assertTrue(read > 0, "read returned " + read);
                assertEquals(before + read, in.position(), "position after read");
            }
            assertArrayEquals(pattern(2, length), contents(in.flip()));
        }
    }

    /** An outstanding read does not hold up writes: the peer echoes what was written after it. */
    @ParameterizedTest
    @MethodSource("providersAndForms")
    void readAndWriteProceedTogether(AsynchronousChannelProvider provider, Form form) throws Exception {
        try (Rig rig = new Rig(provider); Peer peer = new Peer(); Link link = rig.link(peer)) {
            ByteBuffer in = ByteBuffer.allocate(4);
            Started<Integer> read = form.startRead(link.channel, in);
            assertFalse(read.finishesWithin(50), "read finished with nothing sent");
            assertEquals(4, form.write(link.channel, ByteBuffer.wrap(new byte[] {1, 2, 3, 4})));
            link.peerSends(link.peerReceives(4));
            int got = read.result();
            while (in.hasRemaining()) {
                got += form.read(link.channel, in);
            }
            assertEquals(4, got);
            assertArrayEquals(new byte[] {1, 2, 3, 4}, in.array());
        }
    }

    /** Five buffers of which the middle three take part; mixed kinds and sizes, one a single byte. */
    private static ByteBuffer[] fiveBuffers() {
        return new ByteBuffer[] {ByteBuffer.allocate(4), ByteBuffer.allocate(3), ByteBuffer.allocateDirect(1),
                ByteBuffer.allocate(7), ByteBuffer.allocateDirect(4)};
    }

    @ParameterizedTest
    @MethodSource("providers")
    void gatheringWriteSendsTheBuffersInOrder(AsynchronousChannelProvider provider) throws Exception {
        try (Rig rig = new Rig(provider); Peer peer = new Peer(); Link link = rig.link(peer)) {
            ByteBuffer[] sources = fiveBuffers();
            byte[] data = pattern(3, 11);
            sources[1].put(data, 0, 3).flip();
            sources[2].put(data, 3, 1).flip();
            sources[3].put(data, 4, 7).flip();
            long total = 0;
            while (sources[3].hasRemaining()) {
                long written = Nio2.<Long>handled(h -> link.channel.write(sources, 1, 3, 0, TimeUnit.SECONDS, null, h));
                assertTrue(written > 0, "gathering write moved nothing");
                total += written;
            }
            assertEquals(11, total);
            assertArrayEquals(data, link.peerReceives(11));
            assertEquals(0, sources[0].position(), "buffer before the range was used");
            assertEquals(0, sources[4].position(), "buffer after the range was used");
        }
    }

    @ParameterizedTest
    @MethodSource("providers")
    void scatteringReadFillsTheBuffersInOrder(AsynchronousChannelProvider provider) throws Exception {
        try (Rig rig = new Rig(provider); Peer peer = new Peer(); Link link = rig.link(peer)) {
            ByteBuffer[] targets = fiveBuffers();
            byte[] data = pattern(4, 11);
            link.peerSends(data);
            long total = 0;
            while (targets[3].hasRemaining()) {
                long read = Nio2.<Long>handled(h -> link.channel.read(targets, 1, 3, 0, TimeUnit.SECONDS, null, h));
                assertTrue(read > 0, "scattering read returned " + read);
                total += read;
            }
            assertEquals(11, total);
            assertArrayEquals(Arrays.copyOfRange(data, 0, 3), contents(targets[1].flip()));
            assertArrayEquals(Arrays.copyOfRange(data, 3, 4), contents(targets[2].flip()));
            assertArrayEquals(Arrays.copyOfRange(data, 4, 11), contents(targets[3].flip()));
            assertEquals(0, targets[0].position(), "buffer before the range was filled");
            assertEquals(0, targets[4].position(), "buffer after the range was filled");
        }
    }

    /**
     * Bytes that are all there when a scattering read over buffers of both kinds starts are read by
     * that one read, as by the JDK's one system call, not a buffer kind at a time.
     */
    @ParameterizedTest
    @MethodSource("providers")
    void oneScatteringReadTakesWhatIsThereIntoBuffersOfBothKinds(AsynchronousChannelProvider provider)
            throws Exception {
        try (Rig rig = new Rig(provider); Peer peer = new Peer(); Link link = rig.link(peer)) {
            ByteBuffer[] targets = fiveBuffers();
            byte[] data = pattern(5, 19);
            link.peerSends(data);
            Thread.sleep(20); // all of it is there when the read starts
            long read = Nio2.<Long>handled(h -> link.channel.read(targets, 0, 5, 0, TimeUnit.SECONDS, null, h));
            assertEquals(19, read);
            ByteArrayOutputStream received = new ByteArrayOutputStream();
            for (ByteBuffer target : targets) {
                assertFalse(target.hasRemaining(), "a buffer was left with room");
                received.writeBytes(contents(target.flip()));
            }
            assertArrayEquals(data, received.toByteArray());
        }
    }

    static Stream<Arguments> badRanges() {
        return withProviders(Stream.of(new int[] {-1, 1}, new int[] {0, 6}, new int[] {5, 1}, new int[] {3, 3},
                new int[] {1, -1}).map(r -> Named.of("offset " + r[0] + " length " + r[1], r)));
    }

    @ParameterizedTest
    @MethodSource("badRanges")
    void buffersOutsideTheArrayAreRefused(AsynchronousChannelProvider provider, int[] range) throws Exception {
        try (Rig rig = new Rig(provider); Peer peer = new Peer(); Link link = rig.link(peer)) {
            ByteBuffer[] buffers = fiveBuffers();
            assertThrows(IndexOutOfBoundsException.class, () -> link.channel.read(buffers, range[0], range[1], 0,
                    TimeUnit.SECONDS, null, new Recorder<>()), "scattering read");
            assertThrows(IndexOutOfBoundsException.class, () -> link.channel.write(buffers, range[0], range[1], 0,
                    TimeUnit.SECONDS, null, new Recorder<>()), "gathering write");
        }
    }

    @ParameterizedTest
    @MethodSource("providers")
    void readIntoAReadOnlyBufferIsRefused(AsynchronousChannelProvider provider) throws Exception {
        try (Rig rig = new Rig(provider); Peer peer = new Peer(); Link link = rig.link(peer)) {
            ByteBuffer readOnly = ByteBuffer.allocate(8).asReadOnlyBuffer();
            assertThrows(IllegalArgumentException.class, () -> link.channel.read(readOnly));
            assertThrows(IllegalArgumentException.class, () -> link.channel.read(readOnly, null, new Recorder<>()));
        }
    }

    /** Nothing to move completes at once with 0 and consumes nothing of the stream. */
    @ParameterizedTest
    @MethodSource("providersAndForms")
    void emptyBuffersCompleteWithZero(AsynchronousChannelProvider provider, Form form) throws Exception {
        try (Rig rig = new Rig(provider); Peer peer = new Peer(); Link link = rig.link(peer)) {
            link.peerSends(new byte[] {7});
            ByteBuffer full = ByteBuffer.allocate(4);
            full.position(4);
            assertEquals(0, form.read(link.channel, full));
            assertEquals(0, form.write(link.channel, ByteBuffer.allocate(0)));
            ByteBuffer one = ByteBuffer.allocate(1);
            assertEquals(1, form.read(link.channel, one));
            assertEquals(7, one.get(0), "the byte after an empty read");
        }
    }

    @ParameterizedTest
    @MethodSource("providersAndForms")
    void readAtEndOfStreamReturnsMinusOne(AsynchronousChannelProvider provider, Form form) throws Exception {
        try (Rig rig = new Rig(provider); Peer peer = new Peer(); Link link = rig.link(peer)) {
            link.peerSends(new byte[] {1, 2});
            link.peer.shutdownOutput();
            ByteBuffer buffer = ByteBuffer.allocate(8);
            while (buffer.position() < 2) {
                assertTrue(form.read(link.channel, buffer) > 0, "end of stream before the data");
            }
            assertEquals(-1, form.read(link.channel, buffer));
            assertEquals(-1, form.read(link.channel, buffer), "second read at end of stream");
        }
    }

    // -- handlers let go --

    /** A read or write with a handler, started on a connected channel so that it completes. */
    enum Handled {
        READ_THAT_WAITS {
            @Override
            Nio2.Released<?> start(Link link) throws IOException {
                Nio2.Released<Integer> read = new Nio2.Released<>((attachment, handler) ->
                        link.channel.read(ByteBuffer.allocate(16), attachment, handler));
                link.peerSends(new byte[] {1});
                return read;
            }
        },
        READ_AT_ONCE {
            @Override
            Nio2.Released<?> start(Link link) throws Exception {
                link.peerSends(new byte[] {1});
                Thread.sleep(20); // the byte is there when the read starts
                return new Nio2.Released<Integer>((attachment, handler) ->
                        link.channel.read(ByteBuffer.allocateDirect(16), attachment, handler));
            }
        },
        SCATTERING_READ_THAT_WAITS {
            @Override
            Nio2.Released<?> start(Link link) throws IOException {
                ByteBuffer[] into = {ByteBuffer.allocate(4), ByteBuffer.allocate(4)};
                Nio2.Released<Long> read = new Nio2.Released<>((attachment, handler) ->
                        link.channel.read(into, 0, 2, 0, TimeUnit.SECONDS, attachment, handler));
                link.peerSends(new byte[] {1, 2, 3});
                return read;
            }
        },
        WRITE {
            @Override
            Nio2.Released<?> start(Link link) {
                return new Nio2.Released<Integer>((attachment, handler) ->
                        link.channel.write(ByteBuffer.wrap(new byte[] {1}), attachment, handler));
            }
        },
        WRITE_WITH_A_TIME_OUT {
            @Override
            Nio2.Released<?> start(Link link) {
                return new Nio2.Released<Integer>((attachment, handler) -> link.channel.write(
                        ByteBuffer.allocateDirect(8), 1, TimeUnit.MINUTES, attachment, handler));
            }
        };

        abstract Nio2.Released<?> start(Link link) throws Exception;
    }

    static Stream<Arguments> handledOperations() {
        return withProviders(Stream.of(Handled.values()));
    }

    /**
     * Once a read's or write's handler has run, the channel, which lives on, holds neither the handler
     * nor its attachment: an application may rely on them being collected.
     */
    @ParameterizedTest
    @MethodSource("handledOperations")
    void aReadOrWriteLetsGoOfItsHandlerOnceItRan(AsynchronousChannelProvider provider, Handled operation)
            throws Exception {
        try (Rig rig = new Rig(provider); Peer peer = new Peer(); Link link = rig.link(peer)) {
            operation.start(link).assertLetGo(true);
            assertTrue(link.channel.isOpen());
        }
    }

    // -- a reset by the peer --

    /** How many connections a reset test tries: the faults it looks for are races, met in some rounds only. */
    private static final int RESET_ROUNDS = 100;

    /** The peer closes with a linger of 0, which sends a reset, once what it sent has reached the channel. */
    private static void peerResets(Link link) throws IOException {
        link.peer.setOption(StandardSocketOptions.SO_LINGER, 0);
        link.peer.close();
    }

    /**
     * A read waits for data; the peer sends a staging record's worth (4 KiB) and resets. The reads
     * bring the 4 KiB, then fail with an IOException on every round: a reset is never taken for a
     * clean end of stream, which a protocol ending its messages at the close would take a truncated
     * message for.
     */
    @ParameterizedTest
    @MethodSource("providers")
    void aResetAfterTheDataIsAnErrorNotTheEndOfStream(AsynchronousChannelProvider provider) throws Exception {
        int length = 4096;
        try (Rig rig = new Rig(provider); Peer peer = new Peer()) {
            for (int round = 0; round < RESET_ROUNDS; round++) {
                try (Link link = rig.link(peer)) {
                    ByteBuffer in = ByteBuffer.allocate(64 * 1024);
                    Future<Integer> read = link.channel.read(in);
                    link.peerSends(pattern(round, length));
                    peerResets(link);
                    Throwable failure = null;
                    while (failure == null) {
                        try {
                            int got = read.get(Nio2.WAIT_SECONDS, TimeUnit.SECONDS);
                            assertTrue(got > 0, "round " + round + ": read returned " + got + " after "
                                    + in.position() + " of " + length + " bytes, not the reset");
                            read = link.channel.read(in);
                        } catch (ExecutionException e) {
                            failure = e.getCause();
                        }
                    }
                    assertInstanceOf(IOException.class, failure, "round " + round);
                    assertEquals(length, in.position(), "round " + round + ": bytes before the reset");
                    assertArrayEquals(pattern(round, length), Arrays.copyOf(in.array(), length));
                }
            }
        }
    }

    /** The buffer kinds a write after a reset is tried with: each goes another way through our provider. */
    enum WriteAfterReset {
        HEAP(ByteBuffer.allocate(16)),
        DIRECT(ByteBuffer.allocateDirect(16)),
        GATHERING_HEAP_AND_DIRECT(ByteBuffer.allocate(8), ByteBuffer.allocateDirect(8));

        final ByteBuffer[] buffers;

        WriteAfterReset(ByteBuffer... buffers) {
            this.buffers = buffers;
        }

        /** The first write's failure: the write of one buffer, else the gathering write of all. */
        Throwable failure(AsynchronousSocketChannel channel) throws Exception {
            for (ByteBuffer b : buffers) {
                b.clear();
            }
            if (buffers.length == 1) {
                return Form.FUTURE.startWrite(channel, buffers[0]).failure();
            }
            Recorder<Long> handler = new Recorder<>();
            channel.write(buffers, 0, buffers.length, 0, TimeUnit.SECONDS, null, handler);
            handler.await();
            assertTrue(handler.failure != null, () -> "completed with " + handler.value);
            return handler.failure;
        }
    }

    /**
     * The peer resets a connection the channel has not used; the channel's first write fails with
     * the reset's error, as the system reports it to the first call after a reset, not with the
     * broken pipe of the calls after it. A server tells a reset from a peer gone away by that error.
     */
    @ParameterizedTest
    @MethodSource("writesAfterReset")
    void aWriteAfterAResetFailsWithTheReset(AsynchronousChannelProvider provider, WriteAfterReset write)
            throws Exception {
        try (Rig rig = new Rig(provider); Peer peer = new Peer()) {
            for (int round = 0; round < 10; round++) {
                try (Link link = rig.link(peer)) {
                    peerResets(link);
                    Thread.sleep(20); // the reset reaches the channel's socket
                    Throwable failure = write.failure(link.channel);
                    assertInstanceOf(IOException.class, failure);
                    assertTrue(failure.getMessage().startsWith("Connection reset"),
                            "round " + round + ": failed with \"" + failure.getMessage() + "\"");
                }
            }
        }
    }

    static Stream<Arguments> writesAfterReset() {
        return withProviders(Stream.of(WriteAfterReset.values()));
    }

    /**
     * A heap write that had to wait sends its first byte alone and the rest at once when that byte
     * has gone. The test holds the write request's lock while the peer makes room, so that the harvest
     * of the first byte waits for it, and resets the connection meanwhile: the rest then meets the reset.
     * The write reports the bytes that went, and the next write fails with the reset's error, never
     * with the broken pipe that follows it. Tested on the library's provider only: it times the reset
     * by the provider's own lock.
     */
    @Test
    void ourWriteWhoseRestMeetsAResetKeepsTheReset() throws Exception {
        try (Rig rig = new Rig(Nio2.ours()); Peer peer = new Peer(); Link link = rig.link(peer)) {
            ByteBuffer chunk = ByteBuffer.allocate(256 * 1024);
            Started<Integer> write = Form.FUTURE.startWrite(link.channel, chunk);
            while (write.finishesWithin(500)) {
                write.result();
                write = Form.FUTURE.startWrite(link.channel, chunk.clear());
            }
            Field lock = AsyncioSocketChannel.class.getDeclaredField("writer");
            lock.setAccessible(true);
            synchronized (lock.get(link.channel)) {
                link.peer.configureBlocking(false);
                ByteBuffer drained = ByteBuffer.allocate(1 << 20);
                while (link.peer.read(drained.clear()) > 0) {
                    Thread.onSpinWait(); // room for the first byte
                }
                awaitBlockedIn("completed");
                peerResets(link);
                Thread.sleep(20); // the reset reaches the channel's socket
            }
            assertTrue(write.result() > 0, "the write whose first byte went reports no byte");
            Throwable failure = Form.FUTURE.startWrite(link.channel, chunk.clear()).failure();
            assertInstanceOf(IOException.class, failure);
            assertTrue(failure.getMessage().startsWith("Connection reset"),
                    "failed with \"" + failure.getMessage() + "\"");
        }
    }

    /** Waits until a thread is blocked in the socket channel's method {@code method}. */
    private static void awaitBlockedIn(String method) throws InterruptedException {
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(Nio2.WAIT_SECONDS);
        while (System.nanoTime() < end) {
            for (Map.Entry<Thread, StackTraceElement[]> thread : Thread.getAllStackTraces().entrySet()) {
                if (thread.getKey().getState() == Thread.State.BLOCKED && Stream.of(thread.getValue()).anyMatch(
                        f -> f.getClassName().equals(AsyncioSocketChannel.class.getName())
                                && f.getMethodName().equals(method))) {
                    return;
                }
            }
            Thread.sleep(5);
        }
        fail("no thread came to wait in " + method);
    }

    // -- one outstanding read and one outstanding write --

    @ParameterizedTest
    @MethodSource("providers")
    void secondReadWhileOneIsPendingIsRefused(AsynchronousChannelProvider provider) throws Exception {
        try (Rig rig = new Rig(provider); Peer peer = new Peer(); Link link = rig.link(peer)) {
            Recorder<Integer> first = new Recorder<>();
            link.channel.read(ByteBuffer.allocate(8), null, first);
            List<Executable> seconds = List.of(
                    () -> link.channel.read(ByteBuffer.allocate(8)),
                    () -> link.channel.read(ByteBuffer.allocate(8), null, new Recorder<>()),
                    () -> link.channel.read(new ByteBuffer[] {ByteBuffer.allocate(8)}, 0, 1, 0, TimeUnit.SECONDS,
                            null, new Recorder<>()));
            for (Executable second : seconds) {
                assertThrows(ReadPendingException.class, second);
            }
            // The first read is still the one that gets the data.
            link.peerSends(new byte[] {9});
            assertEquals(1, first.get());
            assertEquals(1, first.calls.get());
        }
    }

    @ParameterizedTest
    @MethodSource("providers")
    void secondWriteWhileOneIsPendingIsRefused(AsynchronousChannelProvider provider) throws Exception {
        try (Rig rig = new Rig(provider); Peer peer = new Peer(); Link link = rig.link(peer)) {
            Started<Integer> pending = link.fillUntilWritePending(Form.FUTURE);
            List<Executable> seconds = List.of(
                    () -> link.channel.write(ByteBuffer.allocate(8)),
                    () -> link.channel.write(ByteBuffer.allocate(8), null, new Recorder<>()),
                    () -> link.channel.write(new ByteBuffer[] {ByteBuffer.allocate(8)}, 0, 1, 0, TimeUnit.SECONDS,
                            null, new Recorder<>()));
            for (Executable second : seconds) {
                assertThrows(WritePendingException.class, second);
            }
            assertFalse(pending.finishesWithin(0), "the pending write finished");
        }
    }

    // -- time-outs --

    @ParameterizedTest
    @MethodSource("providers")
    void readWithNoDataTimesOut(AsynchronousChannelProvider provider) throws Exception {
        try (Rig rig = new Rig(provider); Peer peer = new Peer(); Link link = rig.link(peer)) {
            Recorder<Integer> read = new Recorder<>();
            link.channel.read(ByteBuffer.allocate(8), 100, TimeUnit.MILLISECONDS, null, read);
            read.assertCalledOnce();
            assertInstanceOf(InterruptedByTimeoutException.class, read.failure);
        }
    }

    @ParameterizedTest
    @MethodSource("providers")
    void writeThatCannotProceedTimesOut(AsynchronousChannelProvider provider) throws Exception {
        try (Rig rig = new Rig(provider); Peer peer = new Peer(); Link link = rig.link(peer)) {
            // Timed writes to a peer that does not read: they complete until the buffers are full.
            Recorder<Integer> write = new Recorder<>();
            for (int i = 0; i < 256 && write.failure == null; i++) {
                write = new Recorder<>();
                link.channel.write(ByteBuffer.allocateDirect(1 << 20), 100, TimeUnit.MILLISECONDS, null, write);
                write.await();
            }
            write.assertCalledOnce();
            assertInstanceOf(InterruptedByTimeoutException.class, write.failure);
        }
    }

    @ParameterizedTest
    @MethodSource("providers")
    void dataBeforeTheTimeOutCompletesTheReadOnce(AsynchronousChannelProvider provider) throws Exception {
        try (Rig rig = new Rig(provider); Peer peer = new Peer(); Link link = rig.link(peer)) {
            Recorder<Integer> read = new Recorder<>();
            link.channel.read(ByteBuffer.allocate(8), 300, TimeUnit.MILLISECONDS, null, read);
            link.peerSends(new byte[] {5, 6});
            read.await();
            Thread.sleep(400); // past the time-out, which must not fire as well
            assertEquals(1, read.calls.get(), "handler calls");
            assertNull(read.failure);
            assertTrue(read.value > 0);
        }
    }

    /** A short time-out queued while the group already waits for a far one still fires on time. */
    @ParameterizedTest
    @MethodSource("providers")
    void aShortTimeOutIsNotHeldBackByALongerOne(AsynchronousChannelProvider provider) throws Exception {
        try (Rig rig = new Rig(provider); Peer peer = new Peer(); Link far = rig.link(peer);
                Link near = rig.link(peer)) {
            Recorder<Integer> farRead = new Recorder<>();
            far.channel.read(ByteBuffer.allocate(8), 1, TimeUnit.HOURS, null, farRead);
            Thread.sleep(100); // the far deadline is known and waited for
            Recorder<Integer> nearRead = new Recorder<>();
            long start = System.nanoTime();
            near.channel.read(ByteBuffer.allocate(8), 100, TimeUnit.MILLISECONDS, null, nearRead);
            nearRead.await();
            assertInstanceOf(InterruptedByTimeoutException.class, nearRead.failure);
            assertTrue(System.nanoTime() - start < TimeUnit.SECONDS.toNanos(5), "the short time-out fired late");
            assertEquals(0, farRead.calls.get(), "the far read ended");
        }
    }

    /** A short time-out that fires, alone or beside idle channels whose reads wait with far time-outs. */
    enum ShortTimeOut {
        ONE_MICROSECOND_ALONE(1_000, 0),
        ONE_MILLISECOND_BESIDE_IDLE_CHANNELS(1_000_000, 500);

        final long nanos;
        final int idleChannels;

        ShortTimeOut(long nanos, int idleChannels) {
            this.nanos = nanos;
            this.idleChannels = idleChannels;
        }
    }

    static Stream<Arguments> providersAndShortTimeOuts() {
        return providers().flatMap(p -> Stream.of(ShortTimeOut.values()).map(t -> Arguments.of(p, t)));
    }

    /** Most CPU time the group's threads may use in {@link #IDLE_MILLIS} of idleness: none to speak of. */
    private static final long IDLE_CPU_NANOS = TimeUnit.MILLISECONDS.toNanos(20);
    private static final long IDLE_MILLIS = 1000;

    /**
     * Once a short time-out has fired, nothing is due until the idle channels' far time-outs: the
     * group's threads use no measurable CPU meanwhile (a thread that kept waking at the short
     * time-out's pace would), and a time-out queued afterwards still fires.
     */
    @ParameterizedTest
    @MethodSource("providersAndShortTimeOuts")
    void anIdleGroupSpendsNoCpuAfterAShortTimeOut(AsynchronousChannelProvider provider, ShortTimeOut timeOut)
            throws Exception {
        ThreadMXBean threads = ManagementFactory.getThreadMXBean();
        assumeTrue(threads.isThreadCpuTimeSupported() && threads.isThreadCpuTimeEnabled(), "no thread CPU time");
        Set<Long> earlier = threadIds(threads);
        List<Link> links = new ArrayList<>();
        try (Rig rig = new Rig(provider); Peer peer = new Peer()) {
            for (int i = 0; i < timeOut.idleChannels + 2; i++) {
                links.add(rig.link(peer));
            }
            for (Link idle : links.subList(2, links.size())) {
                idle.channel.read(ByteBuffer.allocate(1), 1, TimeUnit.HOURS, null, new Recorder<>());
            }
            Recorder<Integer> shortRead = new Recorder<>();
            links.get(0).channel.read(ByteBuffer.allocate(1), timeOut.nanos, TimeUnit.NANOSECONDS, null, shortRead);
            shortRead.await();
            assertInstanceOf(InterruptedByTimeoutException.class, shortRead.failure);
            long spent = cpuOfThreadsSince(threads, earlier, IDLE_MILLIS);
            assertTrue(spent < IDLE_CPU_NANOS, () -> "the group's threads used " + spent / 1000 + " µs of CPU in "
                    + IDLE_MILLIS + " ms of idleness");
            Recorder<Integer> later = new Recorder<>();
            links.get(1).channel.read(ByteBuffer.allocate(1), 100, TimeUnit.MILLISECONDS, null, later);
            later.await();
            assertInstanceOf(InterruptedByTimeoutException.class, later.failure);
        } finally {
            for (Link link : links) {
                link.close();
            }
        }
    }

    private static Set<Long> threadIds(ThreadMXBean threads) {
        return Arrays.stream(threads.getAllThreadIds()).boxed().collect(Collectors.toSet());
    }

    /** CPU time that threads started after {@code earlier} use in the next {@code millis}. */
    private static long cpuOfThreadsSince(ThreadMXBean threads, Set<Long> earlier, long millis)
            throws InterruptedException {
        Map<Long, Long> before = new HashMap<>();
        for (long id : threads.getAllThreadIds()) {
            if (!earlier.contains(id)) {
                before.put(id, threads.getThreadCpuTime(id));
            }
        }
        Thread.sleep(millis);
        long spent = 0;
        for (Map.Entry<Long, Long> thread : before.entrySet()) {
            long now = threads.getThreadCpuTime(thread.getKey());
            if (thread.getValue() >= 0 && now >= 0) { // -1: the thread has ended
                spent += now - thread.getValue();
            }
        }
        return spent;
    }

    /** A time-out too long to add to the clock (Long.MAX_VALUE of a unit) never fires. */
    @ParameterizedTest
    @MethodSource("providers")
    void theLongestTimeOutNeverFires(AsynchronousChannelProvider provider) throws Exception {
        try (Rig rig = new Rig(provider); Peer peer = new Peer(); Link link = rig.link(peer)) {
            Recorder<Integer> read = new Recorder<>();
            link.channel.read(ByteBuffer.allocate(8), Long.MAX_VALUE, TimeUnit.DAYS, null, read);
            Thread.sleep(200);
            link.peerSends(new byte[] {7});
            read.await();
            assertNull(read.failure);
            assertEquals(1, read.value);
        }
    }

    /**
     * The JDK does not define the state of a channel whose read timed out. The library's provider
     * keeps it usable, since its timed-out read is withdrawn before any byte was taken: the next
     * read gets the data that arrives afterwards. Tested on the library's provider only.
     */
    @Test
    void ourChannelStaysUsableAfterAReadTimedOut() throws Exception {
        try (Rig rig = new Rig(Nio2.ours()); Peer peer = new Peer(); Link link = rig.link(peer)) {
            Recorder<Integer> timedOut = new Recorder<>();
            link.channel.read(ByteBuffer.allocate(8), 50, TimeUnit.MILLISECONDS, null, timedOut);
            timedOut.await();
            assertInstanceOf(InterruptedByTimeoutException.class, timedOut.failure);
            link.peerSends(new byte[] {1, 2, 3});
            ByteBuffer buffer = ByteBuffer.allocate(3);
            while (buffer.hasRemaining()) {
                assertTrue(Form.FUTURE.read(link.channel, buffer) > 0);
            }
            assertArrayEquals(new byte[] {1, 2, 3}, buffer.array());
        }
    }

    /**
     * The same choice for writes: a timed-out write of the library's provider is withdrawn while it
     * has written nothing, so none of its bytes reach the peer and the next write goes through.
     * Tested on the library's provider only.
     */
    @Test
    void ourChannelStaysUsableAfterAWriteTimedOut() throws Exception {
        try (Rig rig = new Rig(Nio2.ours()); Peer peer = new Peer(); Link link = rig.link(peer)) {
            // Timed writes to a peer that does not read, write number i carrying the byte i + 1.
            ByteArrayOutputStream expected = new ByteArrayOutputStream();
            Recorder<Integer> write = new Recorder<>();
            for (int i = 0; i < 250 && write.failure == null; i++) {
                byte[] chunk = new byte[1 << 20];
                Arrays.fill(chunk, (byte) (i + 1));
                write = new Recorder<>();
                link.channel.write(ByteBuffer.wrap(chunk), 100, TimeUnit.MILLISECONDS, null, write);
                write.await();
                if (write.failure == null) {
                    expected.write(chunk, 0, write.value);
                }
            }
            assertInstanceOf(InterruptedByTimeoutException.class, write.failure);
            byte[] marker = {(byte) 0xFE, (byte) 0xFD};
            expected.write(marker);
            Started<Integer> next = Form.FUTURE.startWrite(link.channel, ByteBuffer.wrap(marker));
            byte[] stream = link.peerReceives(expected.size());
            assertEquals(marker.length, next.result());
            assertArrayEquals(expected.toByteArray(), stream, "bytes of the timed-out write reached the peer");
        }
    }

    // -- cancellation --

    static Stream<Arguments> cancellations() {
        return withProviders(Stream.of(false, true));
    }

    @ParameterizedTest
    @MethodSource("cancellations")
    void cancelledReadFutureThrowsCancellation(AsynchronousChannelProvider provider, boolean mayInterrupt)
            throws Exception {
        try (Rig rig = new Rig(provider); Peer peer = new Peer(); Link link = rig.link(peer)) {
            Future<Integer> read = link.channel.read(ByteBuffer.allocate(8));
            assertTrue(read.cancel(mayInterrupt), "pending read refused to be cancelled");
            assertTrue(read.isCancelled());
            assertTrue(read.isDone());
            assertThrows(CancellationException.class, () -> read.get(Nio2.WAIT_SECONDS, TimeUnit.SECONDS));
            // Future leaves the result of a second cancel open; it must not undo the first.
            read.cancel(mayInterrupt);
            assertTrue(read.isCancelled());
        }
    }

    /**
     * Whether a cancelled read leaves the channel readable is left open. The library's provider
     * withdraws the queued read before it took any byte, so the next read gets everything the peer
     * sends afterwards. Tested on the library's provider only.
     */
    @Test
    void ourChannelReadsOnAfterACancelledRead() throws Exception {
        try (Rig rig = new Rig(Nio2.ours()); Peer peer = new Peer(); Link link = rig.link(peer)) {
            assertTrue(link.channel.read(ByteBuffer.allocate(8)).cancel(false));
            link.peerSends(new byte[] {4, 5, 6});
            ByteBuffer buffer = ByteBuffer.allocate(3);
            while (buffer.hasRemaining()) {
                assertTrue(Form.FUTURE.read(link.channel, buffer) > 0);
            }
            assertArrayEquals(new byte[] {4, 5, 6}, buffer.array());
        }
    }

    /**
     * A cancel racing with the byte that completes the read: a cancel that returns true has lost
     * nothing. The library's provider reads that byte next; the JDK's refuses further reads.
     */
    @ParameterizedTest
    @MethodSource("providers")
    void aCancelThatSucceedsLosesNoByte(AsynchronousChannelProvider provider) throws Exception {
        try (Rig rig = new Rig(provider); Peer peer = new Peer(); Link link = rig.link(peer)) {
            for (int i = 0; i < 3000; i++) {
                byte sent = (byte) i;
                ByteBuffer buffer = ByteBuffer.allocate(1);
                Future<Integer> read = link.channel.read(buffer);
                link.peerSends(new byte[] {sent});
                spinMicros(i % 40); // the cancel lands before, during and after the harvest of the byte
                if (!read.cancel(false)) {
                    assertEquals(1, read.get(Nio2.WAIT_SECONDS, TimeUnit.SECONDS), "a read that was not cancelled");
                    assertEquals(sent, buffer.get(0));
                    continue;
                }
                ByteBuffer next = ByteBuffer.allocate(1);
                Future<Integer> again;
                try {
                    again = link.channel.read(next);
                } catch (ReadPendingException stillQueued) {
                    throw new AssertionError("a read whose cancel returned true was still pending", stillQueued);
                } catch (IllegalStateException refused) {
                    assertFalse(provider instanceof AsyncioChannelProvider, "reads refused after a clean cancel");
                    return;
                }
                assertEquals(1, again.get(Nio2.WAIT_SECONDS, TimeUnit.SECONDS));
                assertEquals(sent, next.get(0), "the byte of a cancelled read was lost");
            }
        }
    }

    private static void spinMicros(int micros) {
        long end = System.nanoTime() + micros * 1000L;
        while (System.nanoTime() < end) {
            Thread.onSpinWait();
        }
    }

    // -- close --

    enum Outstanding {
        READ, WRITE
    }

    static Stream<Arguments> outstandingOperations() {
        return Nio2.providersAndForms()
                .flatMap(a -> Stream.of(Outstanding.values()).map(o -> Arguments.of(a.get()[0], a.get()[1], o)));
    }

    @ParameterizedTest
    @MethodSource("outstandingOperations")
    void closeFailsTheOutstandingOperationOnce(AsynchronousChannelProvider provider, Form form, Outstanding op)
            throws Exception {
        try (Rig rig = new Rig(provider); Peer peer = new Peer()) {
            for (int attempt = 1; ; attempt++) {
                try (Link link = rig.link(peer)) {
                    Started<Integer> outstanding = op == Outstanding.READ
                            ? form.startRead(link.channel, ByteBuffer.allocate(8))
                            : link.fillUntilWritePending(form);
                    if (op == Outstanding.READ) {
                        assertFalse(outstanding.finishesWithin(100), "operation finished with nothing to do");
                    }
                    link.channel.close();
                    // A write found pending can still finish before the close reaches it, when the
                    // kernel makes room (the peer's receive queue is compacted under memory pressure).
                    // Such a write is tried again on a new link; one that is never failed by the close
                    // fails every try.
                    if (op == Outstanding.WRITE && attempt < 3 && outstanding.completedNormally()) {
                        continue;
                    }
                    assertInstanceOf(AsynchronousCloseException.class, outstanding.failure());
                    return;
                }
            }
        }
    }

    /**
     * Data arriving while the channel closes: each outstanding read ends exactly once, with the byte
     * or with AsynchronousCloseException, whichever side of the race wins.
     */
    @ParameterizedTest
    @MethodSource("providers")
    void closeRacingWithDataEndsTheReadOnce(AsynchronousChannelProvider provider) throws Exception {
        List<Recorder<Integer>> reads = new ArrayList<>();
        try (Rig rig = new Rig(provider); Peer peer = new Peer()) {
            for (int i = 0; i < 200; i++) {
                try (Link link = rig.link(peer)) {
                    Recorder<Integer> read = new Recorder<>();
                    reads.add(read);
                    link.channel.read(ByteBuffer.allocate(1), null, read);
                    link.peerSends(new byte[] {1});
                    link.channel.close();
                }
            }
            for (Recorder<Integer> read : reads) {
                read.await();
            }
            Thread.sleep(200);
            for (Recorder<Integer> read : reads) {
                assertEquals(1, read.calls.get(), "handler calls");
                if (read.failure != null) {
                    assertInstanceOf(AsynchronousCloseException.class, read.failure);
                } else {
                    assertEquals(1, read.value);
                }
            }
        }
    }

    static Stream<Arguments> closedOperations() {
        return withProviders(Stream.of(
                Named.of("read", (Attempt) ch -> Form.FUTURE.read(ch, ByteBuffer.allocate(8))),
                Named.of("read with handler", (Attempt) ch -> Form.HANDLER.read(ch, ByteBuffer.allocate(8))),
                Named.of("scattering read", (Attempt) ch -> Nio2.<Long>handled(h -> ch.read(
                        new ByteBuffer[] {ByteBuffer.allocate(8)}, 0, 1, 0, TimeUnit.SECONDS, null, h))),
                Named.of("write", (Attempt) ch -> Form.FUTURE.write(ch, ByteBuffer.allocate(8))),
                Named.of("write with handler", (Attempt) ch -> Form.HANDLER.write(ch, ByteBuffer.allocate(8))),
                Named.of("gathering write", (Attempt) ch -> Nio2.<Long>handled(h -> ch.write(
                        new ByteBuffer[] {ByteBuffer.allocate(8)}, 0, 1, 0, TimeUnit.SECONDS, null, h))),
                Named.of("connect", (Attempt) ch -> Form.FUTURE.connect(ch, new InetSocketAddress(LOOPBACK, 9))),
                Named.of("connect with handler",
                        (Attempt) ch -> Form.HANDLER.connect(ch, new InetSocketAddress(LOOPBACK, 9))),
                Named.of("bind", (Attempt) ch -> ch.bind(new InetSocketAddress(LOOPBACK, 0))),
                Named.of("setOption", (Attempt) ch -> ch.setOption(StandardSocketOptions.TCP_NODELAY, true)),
                Named.of("getOption", (Attempt) ch -> ch.getOption(StandardSocketOptions.TCP_NODELAY)),
                Named.of("shutdownInput", (Attempt) AsynchronousSocketChannel::shutdownInput),
                Named.of("shutdownOutput", (Attempt) AsynchronousSocketChannel::shutdownOutput)));
    }

    @ParameterizedTest
    @MethodSource("closedOperations")
    void operationsAfterCloseFailWithClosedChannel(AsynchronousChannelProvider provider, Attempt attempt)
            throws Exception {
        try (Rig rig = new Rig(provider); Peer peer = new Peer(); Link link = rig.link(peer)) {
            link.channel.close();
            assertThrows(ClosedChannelException.class, () -> attempt.on(link.channel));
        }
    }

    // -- half close --

    @ParameterizedTest
    @MethodSource("providersAndForms")
    void shutdownInputMakesReadsReturnMinusOne(AsynchronousChannelProvider provider, Form form) throws Exception {
        try (Rig rig = new Rig(provider); Peer peer = new Peer(); Link link = rig.link(peer)) {
            link.channel.shutdownInput();
            link.channel.shutdownInput(); // again: no effect
            assertEquals(-1, form.read(link.channel, ByteBuffer.allocate(8)));
            // The other direction still works.
            assertEquals(2, form.write(link.channel, ByteBuffer.wrap(new byte[] {3, 4})));
            assertArrayEquals(new byte[] {3, 4}, link.peerReceives(2));
        }
    }

    @ParameterizedTest
    @MethodSource("providersAndForms")
    void shutdownOutputEndsThePeersStream(AsynchronousChannelProvider provider, Form form) throws Exception {
        try (Rig rig = new Rig(provider); Peer peer = new Peer(); Link link = rig.link(peer)) {
            assertEquals(1, form.write(link.channel, ByteBuffer.wrap(new byte[] {8})));
            link.channel.shutdownOutput();
            assertArrayEquals(new byte[] {8}, link.peerReceives(1));
            assertEquals(-1, link.peer.read(ByteBuffer.allocate(1)), "peer did not see end of stream");
            assertThrows(ClosedChannelException.class, () -> form.write(link.channel, ByteBuffer.allocate(1)));
            // The channel still reads.
            link.peerSends(new byte[] {6});
            ByteBuffer one = ByteBuffer.allocate(1);
            assertEquals(1, form.read(link.channel, one));
            assertEquals(6, one.get(0));
        }
    }

    // -- socket options --

    @ParameterizedTest
    @MethodSource("providers")
    void standardOptionsAreSupported(AsynchronousChannelProvider provider) throws Exception {
        try (Rig rig = new Rig(provider); AsynchronousSocketChannel channel = rig.socket()) {
            assertTrue(channel.supportedOptions().containsAll(List.of(StandardSocketOptions.SO_SNDBUF,
                    StandardSocketOptions.SO_RCVBUF, StandardSocketOptions.SO_KEEPALIVE,
                    StandardSocketOptions.SO_REUSEADDR, StandardSocketOptions.TCP_NODELAY)),
                    () -> "supported: " + channel.supportedOptions());
        }
    }

    record Setting<T>(SocketOption<T> option, T value) {
        @Override
        public String toString() {
            return option.name() + "=" + value;
        }
    }

    static Stream<Arguments> settings() {
        return withProviders(Stream.of(new Setting<>(StandardSocketOptions.TCP_NODELAY, true),
                new Setting<>(StandardSocketOptions.TCP_NODELAY, false),
                new Setting<>(StandardSocketOptions.SO_KEEPALIVE, true),
                new Setting<>(StandardSocketOptions.SO_KEEPALIVE, false),
                new Setting<>(StandardSocketOptions.SO_REUSEADDR, true),
                new Setting<>(StandardSocketOptions.SO_REUSEADDR, false),
                new Setting<>(StandardSocketOptions.SO_RCVBUF, 4096),
                new Setting<>(StandardSocketOptions.SO_RCVBUF, 96 * 1024),
                new Setting<>(StandardSocketOptions.SO_SNDBUF, 4096),
                new Setting<>(StandardSocketOptions.SO_SNDBUF, 96 * 1024)));
    }

    /**
     * An option reads back what the kernel made of it: the value of a plain socket given the same
     * setting (the kernel doubles buffer sizes).
     */
    @ParameterizedTest
    @MethodSource("settings")
    <T> void optionsReadBackWhatWasSet(AsynchronousChannelProvider provider, Setting<T> setting) throws Exception {
        T expected;
        try (SocketChannel plain = SocketChannel.open()) {
            plain.setOption(setting.option(), setting.value());
            expected = plain.getOption(setting.option());
        }
        try (Rig rig = new Rig(provider); Peer peer = new Peer(); AsynchronousSocketChannel channel = rig.socket()) {
            assertEquals(channel, channel.setOption(setting.option(), setting.value()));
            assertEquals(expected, channel.getOption(setting.option()), "before connect");
            Form.FUTURE.connect(channel, peer.address());
            peer.accept().close();
            channel.setOption(setting.option(), setting.value());
            assertEquals(expected, channel.getOption(setting.option()), "after connect");
        }
    }

    @ParameterizedTest
    @MethodSource("providers")
    void badOptionsAreRefused(AsynchronousChannelProvider provider) throws Exception {
        try (Rig rig = new Rig(provider); AsynchronousSocketChannel channel = rig.socket()) {
            assertThrows(UnsupportedOperationException.class,
                    () -> channel.setOption(StandardSocketOptions.IP_MULTICAST_TTL, 2));
            assertThrows(UnsupportedOperationException.class,
                    () -> channel.getOption(StandardSocketOptions.IP_MULTICAST_TTL));
            assertThrows(NullPointerException.class, () -> channel.setOption(null, 1));
            assertThrows(NullPointerException.class, () -> channel.getOption(null));
            assertThrows(IllegalArgumentException.class,
                    () -> channel.setOption(StandardSocketOptions.SO_RCVBUF, -1));
        }
    }

    // -- what heap buffers cost --

    /**
     * Reads pending on heap buffers hold no direct memory while they wait, on either provider: an
     * idle connection costs its socket, not a staging buffer. (The group's own memory is made with it.)
     */
    @ParameterizedTest
    @MethodSource("providers")
    void pendingHeapReadsHoldNoDirectMemory(AsynchronousChannelProvider provider) throws Exception {
        int connections = 200;
        int size = 64 * 1024;
        List<Link> links = new ArrayList<>();
        try (Rig rig = new Rig(provider); Peer peer = new Peer()) {
            try {
                for (int i = 0; i < connections; i++) {
                    links.add(rig.link(peer));
                }
                Form.HANDLER.startRead(links.get(0).channel, ByteBuffer.allocate(size)); // this thread's staging, once
                long before = directMemoryUsed();
                List<Started<Integer>> reads = new ArrayList<>();
                for (Link link : links.subList(1, connections)) {
                    reads.add(Form.HANDLER.startRead(link.channel, ByteBuffer.allocate(size)));
                }
                long held = directMemoryUsed() - before;
                assertTrue(held < 1 << 20, (connections - 1) + " pending 64 KiB heap reads hold " + held
                        + " bytes of direct memory");
                links.get(1).peerSends(new byte[] {9});
                assertEquals(1, reads.get(0).result(), "a pending read still completes");
            } finally {
                for (Link link : links) {
                    link.close();
                }
            }
        }
    }

    private static long directMemoryUsed() {
        return ManagementFactory.getPlatformMXBeans(BufferPoolMXBean.class).stream()
                .filter(pool -> pool.getName().equals("direct")).mapToLong(BufferPoolMXBean::getMemoryUsed).sum();
    }

    /**
     * A heap buffer moves as much in one write or read as the socket takes, not a staging buffer's
     * worth: a 1 MiB write to a peer with room for it moves more than 64 KiB at once (all of it where
     * the system lets both sides buffer 4 MiB, on both providers), and a read with more than 64 KiB
     * waiting takes more than that.
     */
    @ParameterizedTest
    @MethodSource("providers")
    void heapTransfersAreNotCutAtAStagingSize(AsynchronousChannelProvider provider) throws Exception {
        int length = 1 << 20;
        try (Rig rig = new Rig(provider); Peer peer = new Peer(4 << 20); Link link = rig.link(peer)) {
            link.channel.setOption(StandardSocketOptions.SO_SNDBUF, 4 << 20);
            link.peer.setOption(StandardSocketOptions.SO_SNDBUF, 4 << 20);
            byte[] out = pattern(7, length);
            ByteBuffer source = ByteBuffer.wrap(out);
            int written = Form.FUTURE.write(link.channel, source);
            assertTrue(written > 64 * 1024, "a 1 MiB heap write moved " + written);
            FutureTask<byte[]> received = new FutureTask<>(() -> link.peerReceives(length));
            new Thread(received).start(); // the rest has room wherever the system buffers less
            while (source.hasRemaining()) {
                Form.FUTURE.write(link.channel, source);
            }
            assertArrayEquals(out, received.get(Nio2.WAIT_SECONDS, TimeUnit.SECONDS));

            byte[] in = pattern(8, 200_000);
            link.peerSends(in);
            Thread.sleep(100); // every byte is in the channel's receive buffer
            ByteBuffer buffer = ByteBuffer.allocate(length);
            int read = Form.FUTURE.read(link.channel, buffer);
            assertTrue(read > 64 * 1024, "a heap read with 200,000 bytes waiting took " + read);
            assertArrayEquals(Arrays.copyOf(in, read), contents(buffer.flip()));
        }
    }

    // -- volume and depth --

    enum Direction {
        CHANNEL_WRITES, CHANNEL_READS
    }

    static Stream<Arguments> directionsAndBuffers() {
        return withProviders(Stream.of(Direction.values()))
                .flatMap(a -> Stream.of(Buffers.values()).map(b -> Arguments.of(a.get()[0], a.get()[1], b)));
    }

    // -- buffers of the foreign memory API (JDK 22 and later) --

    /**
     * A buffer of a confined arena cannot be used by the group's threads: the read fails at once, its
     * Future with the refusal wrapped in an IOException, as every failure of the JDK's Futures that is
     * not one already.
     */
    @ParameterizedTest
    @MethodSource("providersAndForms")
    void aConfinedArenasBufferIsRefused(AsynchronousChannelProvider provider, Form form) throws Exception {
        try (AutoCloseable arena = Nio2.openArena("ofConfined"); Rig rig = new Rig(provider); Peer peer = new Peer();
                Link link = rig.link(peer)) {
            Throwable failure = form.startRead(link.channel, Nio2.arenaBuffer(arena, 16)).failure();
            if (form == Form.FUTURE) { // a Future fails with IOExceptions only
                assertEquals(IOException.class, failure.getClass());
                failure = failure.getCause();
            }
            assertInstanceOf(IllegalStateException.class, failure);
            assertEquals("Confined session not supported", failure.getMessage());
        }
    }

    /**
     * While a read into a shared arena's buffer is queued, the arena cannot be closed, so its memory
     * stays for the bytes to arrive; once the read has ended it closes. (A failing case leaves its
     * arena open, so that the failure is not hidden by a second close.)
     */
    @ParameterizedTest
    @MethodSource("providers")
    void aSharedArenaStaysOpenWhileAReadIntoItIsQueued(AsynchronousChannelProvider provider) throws Exception {
        AutoCloseable arena = Nio2.openArena("ofShared");
        assumeTrue(!(provider instanceof AsyncioChannelProvider) || Object.class.getModule()
                .isExported("jdk.internal.access", SocketChannelTest.class.getModule()),
                "the library's provider holds sessions with --add-exports java.base/jdk.internal.access=ALL-UNNAMED");
        try (Rig rig = new Rig(provider); Peer peer = new Peer(); Link link = rig.link(peer)) {
            ByteBuffer buffer = Nio2.arenaBuffer(arena, 16);
            Started<Integer> read = Form.HANDLER.startRead(link.channel, buffer);
            Thread.sleep(50); // the read is queued
            assertThrows(IllegalStateException.class, arena::close, "closed under a queued read");
            link.peerSends(new byte[] {7, 8});
            assertEquals(2, read.result());
            assertEquals(8, buffer.get(1));
            arena.close();
        }
    }

    /**
     * A channel closed while a read into a shared arena's buffer may be running: the arena can close
     * only once the channel has let go of the memory, and the process survives every round. The
     * library's provider only: the JDK's keeps the session of a read that a close failed, so its
     * arena never closes at all.
     */
    @Test
    void closeRacingWithAReadIntoAnArenaFreesNothingInUse() throws Exception {
        Nio2.openArena("ofShared").close();
        assumeTrue(Object.class.getModule().isExported("jdk.internal.access", SocketChannelTest.class.getModule()),
                "the library's provider holds sessions with --add-exports java.base/jdk.internal.access=ALL-UNNAMED");
        byte[] data = pattern(9, 32 * 1024);
        try (Rig rig = new Rig(Nio2.ours()); Peer peer = new Peer()) {
            for (int round = 0; round < 300; round++) {
                AutoCloseable arena = Nio2.openArena("ofShared");
                try (Link link = rig.link(peer)) {
                    Started<Integer> read = Form.HANDLER.startRead(link.channel, Nio2.arenaBuffer(arena, data.length));
                    link.peerSends(data);
                    Thread closer = new Thread(() -> {
                        try {
                            link.channel.close();
                        } catch (IOException e) {
                            throw new AssertionError(e);
                        }
                    });
                    closer.start();
                    closeWhenFree(arena);
                    closer.join();
                    read.completedNormally();
                }
            }
        }
    }

    private static void closeWhenFree(AutoCloseable arena) throws Exception {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(Nio2.WAIT_SECONDS);
        while (true) {
            try {
                arena.close();
                return;
            } catch (IllegalStateException inUse) {
                assertTrue(System.nanoTime() < deadline, "the arena stayed acquired after its read ended");
                Thread.onSpinWait();
            }
        }
    }

    /**
     * 8 MiB in one direction through a small peer buffer, the peer slow to read or quick to write;
     * writes that wait and reads that wait, from heap and from direct memory.
     */
    @ParameterizedTest
    @MethodSource("directionsAndBuffers")
    void largeTransferArrivesInOrder(AsynchronousChannelProvider provider, Direction direction, Buffers buffers)
            throws Exception {
        int length = 8 << 20;
        byte[] data = pattern(5, length);
        try (Rig rig = new Rig(provider); Peer peer = new Peer(16 * 1024); Link link = rig.link(peer)) {
            if (direction == Direction.CHANNEL_WRITES) {
                Recorder<Integer> done = new Recorder<>();
                ByteBuffer out = buffers.allocate.apply(length).put(data).flip();
                new WriteAll(link.channel, out, done).start();
                assertArrayEquals(data, slowlyReceive(link.peer, length));
                assertEquals(length, done.get());
            } else {
                Thread sender = new Thread(() -> {
                    try {
                        link.peerSends(data);
                    } catch (IOException e) {
                        throw new AssertionError(e);
                    }
                });
                sender.start();
                ByteBuffer in = buffers.allocate.apply(length);
                Recorder<Integer> done = new Recorder<>();
                link.channel.read(in.limit(16 * 1024), null, new ReadAll(link.channel, in, done));
                assertEquals(length, done.get());
                sender.join();
                assertArrayEquals(data, contents(in.flip()));
            }
        }
    }

    /** Writes until the buffer is drained, each write started from the handler of the last. */
    private static final class WriteAll implements CompletionHandler<Integer, Object> {
        private final AsynchronousSocketChannel channel;
        private final ByteBuffer out;
        private final Recorder<Integer> done;
        private int total;

        WriteAll(AsynchronousSocketChannel channel, ByteBuffer out, Recorder<Integer> done) {
            this.channel = channel;
            this.out = out;
            this.done = done;
        }

        void start() {
            channel.write(out, null, this);
        }

        @Override
        public void completed(Integer written, Object unused) {
            total += written;
            if (out.hasRemaining()) {
                start();
            } else {
                done.completed(total, null);
            }
        }

        @Override
        public void failed(Throwable exc, Object unused) {
            done.failed(exc, null);
        }
    }

    /** Reads in slices of at most 16 KiB until the buffer is full. */
    private static final class ReadAll implements CompletionHandler<Integer, Object> {
        private final AsynchronousSocketChannel channel;
        private final ByteBuffer in;
        private final Recorder<Integer> done;

        ReadAll(AsynchronousSocketChannel channel, ByteBuffer in, Recorder<Integer> done) {
            this.channel = channel;
            this.in = in;
            this.done = done;
        }

        @Override
        public void completed(Integer read, Object unused) {
            if (read < 0) {
                done.failed(new AssertionError("end of stream after " + in.position() + " bytes"), null);
            } else if (in.position() == in.capacity()) {
                done.completed(in.position(), null);
            } else {
                channel.read(in.limit(Math.min(in.capacity(), in.position() + 16 * 1024)), null, this);
            }
        }

        @Override
        public void failed(Throwable exc, Object unused) {
            done.failed(exc, null);
        }
    }

    private static byte[] slowlyReceive(SocketChannel peer, int length) throws Exception {
        ByteBuffer buffer = ByteBuffer.allocate(length);
        ByteBuffer slice = ByteBuffer.allocate(8 * 1024);
        for (int reads = 0; buffer.hasRemaining(); reads++) {
            slice.clear().limit(Math.min(slice.capacity(), buffer.remaining()));
            assertTrue(peer.read(slice) >= 0, "end of stream after " + buffer.position() + " bytes");
            buffer.put(slice.flip());
            if (reads % 16 == 0) {
                Thread.sleep(1);
            }
        }
        return buffer.array();
    }

    /**
     * 100,000 one-byte reads of data already there, each started from the handler of the last. A
     * provider that ran every immediately completed handler on the caller's stack would overflow it;
     * the depth is sampled and must stay far below what a chain of that length would need.
     */
    @ParameterizedTest
    @MethodSource("providers")
    void chainedImmediateCompletionsKeepTheStackBounded(AsynchronousChannelProvider provider) throws Exception {
        int count = 100_000;
        byte[] data = pattern(6, count);
        try (Rig rig = new Rig(provider); Peer peer = new Peer()) {
            AsynchronousSocketChannel channel = rig.socket();
            channel.setOption(StandardSocketOptions.SO_RCVBUF, 1 << 20);
            Form.FUTURE.connect(channel, peer.address());
            try (Link link = new Link(channel, peer.accept())) {
                link.peerSends(data);
                Thread.sleep(100); // let the bytes reach the channel's receive buffer
                OneByteChain chain = new OneByteChain(channel, count);
                chain.start();
                assertEquals(count, chain.done.get());
                assertArrayEquals(data, chain.received);
                assertTrue(chain.deepest.get() < 2_000, "stack depth reached " + chain.deepest.get());
            }
        }
    }

    /** Reads one byte at a time, starting each read from the handler of the previous one. */
    private static final class OneByteChain implements CompletionHandler<Integer, Object> {
        private final AsynchronousSocketChannel channel;
        private final ByteBuffer one = ByteBuffer.allocate(1);
        final byte[] received;
        final Recorder<Integer> done = new Recorder<>();
        final AtomicInteger deepest = new AtomicInteger();
        private int count;

        OneByteChain(AsynchronousSocketChannel channel, int length) {
            this.channel = channel;
            this.received = new byte[length];
        }

        void start() {
            channel.read(one.clear(), null, this);
        }

        @Override
        public void completed(Integer read, Object unused) {
            if (read != 1) {
                done.failed(new AssertionError("read returned " + read + " after " + count + " bytes"), null);
                return;
            }
            received[count++] = one.get(0);
            if (count % 1000 == 0) {
                deepest.accumulateAndGet(Thread.currentThread().getStackTrace().length, Math::max);
            }
            if (count == received.length) {
                done.completed(count, null);
                return;
            }
            try {
                start();
            } catch (StackOverflowError e) {
                done.failed(new AssertionError("stack overflow after " + count + " reads"), null);
                throw e;
            }
        }

        @Override
        public void failed(Throwable exc, Object unused) {
            done.failed(exc, null);
        }
    }

    private static byte[] contents(ByteBuffer buffer) {
        byte[] bytes = new byte[buffer.remaining()];
        buffer.get(bytes);
        return bytes;
    }
}
