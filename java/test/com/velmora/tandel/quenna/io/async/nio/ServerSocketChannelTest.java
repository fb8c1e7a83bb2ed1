package com.velmora.tandel.quenna.io.async.nio;

import static com.velmora.tandel.quenna.io.async.nio.Nio2.LOOPBACK;
import static com.velmora.tandel.quenna.io.async.nio.Nio2.WAIT_SECONDS;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.velmora.tandel.quenna.io.async.nio.Nio2.Form;
import com.velmora.tandel.quenna.io.async.nio.Nio2.Recorder;
import com.velmora.tandel.quenna.io.async.nio.Nio2.Rig;
import com.velmora.tandel.quenna.io.async.nio.Nio2.Started;
import java.net.InetSocketAddress;
import java.net.SocketAddress;
import java.net.StandardSocketOptions;
import java.nio.ByteBuffer;
import java.nio.channels.AcceptPendingException;
import java.nio.channels.AlreadyBoundException;
import java.nio.channels.AsynchronousChannelGroup;
import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.AsynchronousServerSocketChannel;
import java.nio.channels.AsynchronousSocketChannel;
import java.nio.channels.ClosedChannelException;
import java.nio.channels.CompletionHandler;
import java.nio.channels.NotYetBoundException;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.channels.UnresolvedAddressException;
import java.nio.channels.UnsupportedAddressTypeException;
import java.nio.channels.spi.AsynchronousChannelProvider;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReference;
import java.util.stream.Stream;
import org.junit.jupiter.api.Named;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** Asynchronous server socket channels of both providers, with blocking loopback clients. */
@Timeout(60)
class ServerSocketChannelTest {

    static Stream<Named<AsynchronousChannelProvider>> providers() {
        return Nio2.providers();
    }

    static Stream<Arguments> providersAndForms() {
        return Nio2.providersAndForms();
    }

    /** Bind addresses: loopback with an ephemeral port, and null, which means the wildcard address. */
    static Stream<Arguments> binds() {
        List<Named<SocketAddress>> addresses = List.of(
                Named.of("loopback, backlog 5", new InetSocketAddress(LOOPBACK, 0)),
                Named.of("null, default backlog", null));
        return Nio2.providers().flatMap(p -> addresses.stream().map(a -> Arguments.of(p, a)));
    }

    /**
     * cancel-vs-accept race: cancelling an accept Future while its connection is being accepted
     * leaves no accepted channel without an owner: once the test has closed everything it was given,
     * the shut-down group terminates.
     */
    @ParameterizedTest
    @MethodSource("providers")
    @SuppressWarnings("try") // the peer socket is only held open
    void aCancelledAcceptLeavesNoChannelBehind(AsynchronousChannelProvider provider) throws Exception {
        Rig rig = new Rig(provider);
        int cancelled = 0;
        try {
            for (int round = 0; round < 300; round++) {
                try (AsynchronousServerSocketChannel server = rig.boundServer()) {
                    Future<AsynchronousSocketChannel> accept = server.accept();
                    try (SocketChannel client = SocketChannel.open(server.getLocalAddress())) {
                        spin(round % 30 * 5_000L); // vary which of the two comes first
                        if (accept.cancel(false)) {
                            cancelled++;
                        } else {
                            accept.get().close();
                        }
                    }
                }
            }
            rig.group.shutdown(); // every channel the test made is closed: nothing may keep the group alive
            assertTrue(rig.group.awaitTermination(WAIT_SECONDS, TimeUnit.SECONDS),
                    "an accepted channel outlived its cancelled accept");
        } finally {
            rig.close();
        }
        assertTrue(cancelled > 0, "no cancel won, so the race was not run");
    }

    private static void spin(long nanos) {
        long end = System.nanoTime() + nanos;
        while (System.nanoTime() < end) {
            Thread.onSpinWait();
        }
    }

    /**
     * The library's provider lets go of an accept's handler and attachment once the handler has run,
     * whether the connection was waited for or already there; the listening channel lives on. (The
     * JDK keeps both until the next accept replaces them, so this runs on the library's provider only.)
     */
    @Test
    void ourAcceptLetsGoOfItsHandlerOnceItRan() throws Exception {
        try (Rig rig = new Rig(Nio2.ours()); AsynchronousServerSocketChannel server = rig.boundServer()) {
            Nio2.Released<AsynchronousSocketChannel> waited = new Nio2.Released<>(server::accept);
            try (SocketChannel client = SocketChannel.open(server.getLocalAddress());
                    AsynchronousSocketChannel accepted = waited.assertLetGo(true)) {
                assertEquals(client.getLocalAddress(), accepted.getRemoteAddress());
            }
            try (SocketChannel client = SocketChannel.open(server.getLocalAddress())) {
                Thread.sleep(50); // the connection is pending before the accept starts
                Nio2.Released<AsynchronousSocketChannel> ready = new Nio2.Released<>(server::accept);
                try (AsynchronousSocketChannel accepted = ready.assertLetGo(true)) {
                    assertEquals(client.getLocalAddress(), accepted.getRemoteAddress());
                }
            }
            assertTrue(server.isOpen());
        }
    }

    @ParameterizedTest
    @MethodSource("binds")
    void bindGivesAnEphemeralPortThatAccepts(AsynchronousChannelProvider provider, SocketAddress address)
            throws Exception {
        try (Rig rig = new Rig(provider); AsynchronousServerSocketChannel server = rig.server()) {
            assertNull(server.getLocalAddress(), "unbound server has an address");
            assertSame(server, server.bind(address, address == null ? 0 : 5));
            InetSocketAddress bound = (InetSocketAddress) server.getLocalAddress();
            assertTrue(bound.getPort() > 0, "no port: " + bound);
            if (address == null) {
                assertTrue(bound.getAddress().isAnyLocalAddress(), "null bound " + bound);
            } else {
                assertEquals(LOOPBACK, bound.getAddress());
            }
            Started<AsynchronousSocketChannel> accept = Form.FUTURE.startAccept(server);
            try (SocketChannel client = SocketChannel.open(new InetSocketAddress(LOOPBACK, bound.getPort()));
                    AsynchronousSocketChannel accepted = accept.result()) {
                assertEquals(client.getLocalAddress(), accepted.getRemoteAddress());
            }
            assertThrows(AlreadyBoundException.class, () -> server.bind(new InetSocketAddress(LOOPBACK, 0)));
        }
    }

    /** A SocketAddress of no family a server channel knows. */
    private static final class AlienAddress extends SocketAddress {
        private static final long serialVersionUID = 1;
    }

    @ParameterizedTest
    @MethodSource("providers")
    void bindRefusesBadAddresses(AsynchronousChannelProvider provider) throws Exception {
        try (Rig rig = new Rig(provider); AsynchronousServerSocketChannel server = rig.server()) {
            assertThrows(UnresolvedAddressException.class,
                    () -> server.bind(InetSocketAddress.createUnresolved("nowhere.invalid", 0)));
            assertThrows(UnsupportedAddressTypeException.class, () -> server.bind(new AlienAddress()));
            assertNull(server.getLocalAddress(), "a refused bind left an address");
        }
    }

    /** The accepted channel belongs to the provider and carries bytes both ways. */
    @ParameterizedTest
    @MethodSource("providersAndForms")
    void acceptedChannelIsConnected(AsynchronousChannelProvider provider, Form form) throws Exception {
        try (Rig rig = new Rig(provider); AsynchronousServerSocketChannel server = rig.boundServer()) {
            Started<AsynchronousSocketChannel> accept = form.startAccept(server);
            try (SocketChannel client = SocketChannel.open(server.getLocalAddress());
                    AsynchronousSocketChannel accepted = accept.result()) {
                assertSame(provider, accepted.provider());
                assertEquals(client.getLocalAddress(), accepted.getRemoteAddress());
                assertEquals(server.getLocalAddress(), accepted.getLocalAddress());
                client.write(ByteBuffer.wrap(new byte[] {11}));
                ByteBuffer one = ByteBuffer.allocate(1);
                assertEquals(1, form.read(accepted, one));
                assertEquals(11, one.get(0));
                assertEquals(1, form.write(accepted, ByteBuffer.wrap(new byte[] {12})));
                ByteBuffer back = ByteBuffer.allocate(1);
                assertEquals(1, client.read(back));
                assertEquals(12, back.get(0));
            }
        }
    }

    /** Accepts chained from the handler take every one of many connections exactly once. */
    @ParameterizedTest
    @MethodSource("providers")
    void chainedAcceptsTakeEveryConnection(AsynchronousChannelProvider provider) throws Exception {
        int clients = 50;
        try (Rig rig = new Rig(provider); AsynchronousServerSocketChannel server = rig.boundServer()) {
            Set<SocketAddress> remotes = new HashSet<>();
            Set<SocketAddress> connected = new HashSet<>();
            List<SocketChannel> open = new ArrayList<>();
            try {
                for (int i = 0; i < clients; i++) {
                    SocketChannel client = SocketChannel.open(server.getLocalAddress());
                    open.add(client);
                    connected.add(client.getLocalAddress());
                }
                for (int i = 0; i < clients; i++) {
                    try (AsynchronousSocketChannel accepted = Form.HANDLER.accept(server)) {
                        assertTrue(remotes.add(accepted.getRemoteAddress()), "accepted twice");
                    }
                }
                assertEquals(connected, remotes);
            } finally {
                for (SocketChannel client : open) {
                    client.close();
                }
            }
        }
    }

    /**
     * On a fixed pool, the handlers of accepts that find their connections waiting, each accept asked
     * for by the handler of the one before, take turns on the pool's threads: the library's provider
     * hands each to the new connection's port, where the thread of the listener's port alone would
     * accept for the whole pool. (Which pool thread runs such a handler is the JDK's provider's to
     * choose, so this runs on the library's provider only.)
     */
    @Test
    void chainedAcceptsOnAFixedPoolTakeTurnsOnItsThreads() throws Exception {
        int threads = 3;
        int clients = 4 * threads;
        AsynchronousChannelProvider provider = Nio2.ours();
        AsynchronousChannelGroup group = provider.openAsynchronousChannelGroup(threads, Executors.defaultThreadFactory());
        List<AutoCloseable> open = new CopyOnWriteArrayList<>();
        try (AsynchronousServerSocketChannel server = provider.openAsynchronousServerSocketChannel(group)) {
            server.bind(new InetSocketAddress(LOOPBACK, 0));
            for (int i = 0; i < clients; i++) {
                open.add(SocketChannel.open(server.getLocalAddress()));
            }
            Set<String> ranOn = ConcurrentHashMap.newKeySet();
            CountDownLatch accepted = new CountDownLatch(clients);
            AtomicReference<Throwable> failure = new AtomicReference<>();
            server.accept(null, new CompletionHandler<AsynchronousSocketChannel, Void>() {
                @Override
                public void completed(AsynchronousSocketChannel channel, Void unused) {
                    open.add(channel);
                    ranOn.add(Thread.currentThread().getName());
                    accepted.countDown();
                    if (accepted.getCount() > 0) {
                        server.accept(null, this);
                    }
                }

                @Override
                public void failed(Throwable exc, Void unused) {
                    failure.set(exc);
                    while (accepted.getCount() > 0) {
                        accepted.countDown();
                    }
                }
            });
            assertTrue(accepted.await(WAIT_SECONDS, TimeUnit.SECONDS), "accepts left: " + accepted.getCount());
            assertNull(failure.get(), "an accept failed");
            assertEquals(threads, ranOn.size(), "the pool's threads that ran the handlers: " + ranOn);
        } finally {
            for (AutoCloseable channel : open) {
                channel.close();
            }
            group.shutdownNow();
            assertTrue(group.awaitTermination(WAIT_SECONDS, TimeUnit.SECONDS));
        }
    }

    /**
     * Accepts that wait and accepts that find their connection already there, in turn: a connection
     * that comes while no accept waits goes to the next accept, and an accept that waits after that
     * is still woken by its own connection.
     */
    @ParameterizedTest
    @MethodSource("providersAndForms")
    void acceptsThatWaitAndAcceptsThatFindTheirConnectionTakeTurns(AsynchronousChannelProvider provider, Form form)
            throws Exception {
        try (Rig rig = new Rig(provider); AsynchronousServerSocketChannel server = rig.boundServer()) {
            for (int round = 0; round < 3; round++) {
                Started<AsynchronousSocketChannel> waiting = form.startAccept(server);
                try (SocketChannel awaited = SocketChannel.open(server.getLocalAddress());
                        AsynchronousSocketChannel accepted = waiting.result()) {
                    assertEquals(awaited.getLocalAddress(), accepted.getRemoteAddress());
                }
                try (SocketChannel early = SocketChannel.open(server.getLocalAddress())) {
                    Thread.sleep(50); // the listener is ready with no accept waiting
                    try (AsynchronousSocketChannel accepted = form.startAccept(server).result()) {
                        assertEquals(early.getLocalAddress(), accepted.getRemoteAddress());
                    }
                }
            }
        }
    }

    @ParameterizedTest
    @MethodSource("providers")
    void secondAcceptWhileOneIsPendingIsRefused(AsynchronousChannelProvider provider) throws Exception {
        try (Rig rig = new Rig(provider); AsynchronousServerSocketChannel server = rig.boundServer()) {
            Recorder<AsynchronousSocketChannel> first = new Recorder<>();
            server.accept(null, first);
            assertThrows(AcceptPendingException.class, server::accept);
            assertThrows(AcceptPendingException.class, () -> server.accept(null, new Recorder<>()));
            try (SocketChannel client = SocketChannel.open(server.getLocalAddress());
                    AsynchronousSocketChannel accepted = first.get()) {
                assertEquals(client.getLocalAddress(), accepted.getRemoteAddress());
                assertEquals(1, first.calls.get());
            }
        }
    }

    @ParameterizedTest
    @MethodSource("providersAndForms")
    void acceptBeforeBindThrowsNotYetBound(AsynchronousChannelProvider provider, Form form) throws Exception {
        try (Rig rig = new Rig(provider); AsynchronousServerSocketChannel server = rig.server()) {
            assertThrows(NotYetBoundException.class, () -> form.accept(server));
        }
    }

    @ParameterizedTest
    @MethodSource("providersAndForms")
    void acceptAfterCloseFailsWithClosedChannel(AsynchronousChannelProvider provider, Form form) throws Exception {
        try (Rig rig = new Rig(provider)) {
            AsynchronousServerSocketChannel server = rig.boundServer();
            server.close();
            assertFalse(server.isOpen());
            assertThrows(ClosedChannelException.class, () -> form.accept(server));
            assertThrows(ClosedChannelException.class, server::getLocalAddress);
            assertThrows(ClosedChannelException.class,
                    () -> server.setOption(StandardSocketOptions.SO_REUSEADDR, true));
            server.close(); // closing again has no effect
        }
    }

    @ParameterizedTest
    @MethodSource("providersAndForms")
    void closeFailsThePendingAcceptOnce(AsynchronousChannelProvider provider, Form form) throws Exception {
        try (Rig rig = new Rig(provider)) {
            AsynchronousServerSocketChannel server = rig.boundServer();
            Started<AsynchronousSocketChannel> accept = form.startAccept(server);
            assertFalse(accept.finishesWithin(100), "accept finished with nobody connecting");
            server.close();
            assertInstanceOf(AsynchronousCloseException.class, accept.failure());
        }
    }

    /**
     * A client connecting while the server channel closes: each pending accept ends exactly once,
     * with the connection or with AsynchronousCloseException, whichever side of the race wins.
     */
    @ParameterizedTest
    @MethodSource("providers")
    @SuppressWarnings("try") // the peer socket is only held open
    void closeRacingWithAConnectEndsTheAcceptOnce(AsynchronousChannelProvider provider) throws Exception {
        List<Recorder<AsynchronousSocketChannel>> accepts = new ArrayList<>();
        try (Rig rig = new Rig(provider)) {
            for (int i = 0; i < 100; i++) {
                AsynchronousServerSocketChannel server = rig.boundServer();
                Recorder<AsynchronousSocketChannel> accept = new Recorder<>();
                accepts.add(accept);
                server.accept(null, accept);
                try (SocketChannel client = SocketChannel.open(server.getLocalAddress())) {
                    server.close();
                }
            }
            for (Recorder<AsynchronousSocketChannel> accept : accepts) {
                accept.await();
            }
            Thread.sleep(200);
            for (Recorder<AsynchronousSocketChannel> accept : accepts) {
                assertEquals(1, accept.calls.get(), "handler calls");
                if (accept.failure != null) {
                    assertInstanceOf(AsynchronousCloseException.class, accept.failure);
                } else {
                    accept.value.close();
                }
            }
        }
    }

    @ParameterizedTest
    @MethodSource("providers")
    void serverOptions(AsynchronousChannelProvider provider) throws Exception {
        try (Rig rig = new Rig(provider); AsynchronousServerSocketChannel server = rig.server()) {
            assertTrue(server.supportedOptions().containsAll(
                    List.of(StandardSocketOptions.SO_RCVBUF, StandardSocketOptions.SO_REUSEADDR)),
                    () -> "supported: " + server.supportedOptions());
            for (boolean reuse : new boolean[] {true, false}) {
                assertSame(server, server.setOption(StandardSocketOptions.SO_REUSEADDR, reuse));
                assertEquals(reuse, server.getOption(StandardSocketOptions.SO_REUSEADDR));
            }
            int expected;
            try (ServerSocketChannel plain = ServerSocketChannel.open()) {
                plain.setOption(StandardSocketOptions.SO_RCVBUF, 8192);
                expected = plain.getOption(StandardSocketOptions.SO_RCVBUF);
            }
            server.setOption(StandardSocketOptions.SO_RCVBUF, 8192);
            assertEquals(expected, server.getOption(StandardSocketOptions.SO_RCVBUF));
            assertThrows(UnsupportedOperationException.class,
                    () -> server.setOption(StandardSocketOptions.TCP_NODELAY, true));
            assertThrows(UnsupportedOperationException.class, () -> server.getOption(StandardSocketOptions.SO_SNDBUF));
            assertThrows(NullPointerException.class, () -> server.setOption(null, 1));
            assertThrows(NullPointerException.class, () -> server.getOption(null));
        }
    }
}
