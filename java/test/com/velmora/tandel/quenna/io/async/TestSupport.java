package com.velmora.tandel.quenna.io.async;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.StandardSocketOptions;
import java.nio.ByteBuffer;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.util.stream.Stream;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.params.provider.Arguments;

/** Assertions and loopback sockets shared by the suites. */
final class TestSupport {
    static final String NOT_INITIALIZED = "Library not initialized";
    static final String INTERNAL = "AIO_INTERNAL_ERROR";
    /** Upper bound of harvesting calls while a test waits for one completion. */
    static final int HARVEST_CALLS = 600;
    static final int HARVEST_TIMEOUT_MS = 100;

    private TestSupport() {
    }

    /** Every operation that refuses to run while the library is not initialised. */
    static Stream<Arguments> initCheckingOperations() {
        return Stream.of(
                Arguments.of("aio_shutdown", (Executable) AsyncLibrary::aio_shutdown),
                Arguments.of("aio_newCompletionPort", (Executable) AsyncLibrary::aio_newCompletionPort),
                Arguments.of("aio_closeport2", (Executable) () -> AsyncLibrary.aio_closeport2(0)),
                Arguments.of("aio_prepare2", (Executable) () -> AsyncLibrary.aio_prepare2(0, 0)),
                Arguments.of("aio_dispose", (Executable) () -> AsyncLibrary.aio_dispose(0)));
    }

    /** Asserts that {@code call} throws exactly java.lang.Throwable with {@code message}. */
    static void assertPlainThrowable(String message, Executable call) {
        Throwable thrown = assertThrows(Throwable.class, call);
        assertSame(Throwable.class, thrown.getClass(), () -> "thrown: " + thrown);
        assertEquals(message, thrown.getMessage());
    }

    /** Asserts that {@code call} throws exactly {@code type} with the given message, platform text and code. */
    static <T extends AsyncException> T assertHostException(Class<T> type, String message, String platformText,
            int code, Executable call) {
        Throwable thrown = assertThrows(Throwable.class, call);
        assertSame(type, thrown.getClass(), () -> "thrown: " + thrown);
        T exception = type.cast(thrown);
        assertEquals(message, exception.getMessage());
        assertEquals(platformText, exception.getPlatformText());
        assertEquals(code, exception.getCode());
        return exception;
    }

    static AsyncException assertInternal(String message, Executable call) {
        return assertHostException(AsyncException.class, message, INTERNAL, AsyncException.INTERNAL_ERROR, call);
    }

    /** The byte at {@code offset} of stream number {@code stream}; not periodic within 64 KiB. */
    static byte pattern(int stream, long offset) {
        return (byte) (offset ^ (offset >>> 8) ^ (offset >>> 16) ^ (stream * 0x5B + 1));
    }

    static byte[] pattern(int stream, long offset, int length) {
        byte[] data = new byte[length];
        for (int i = 0; i < length; i++) {
            data[i] = pattern(stream, offset + i);
        }
        return data;
    }

    /** Harvests on {@code port} until a call writes completions or the bound is used up; returns the count. */
    static int harvest(long[] records, long port) {
        for (int call = 0; call < HARVEST_CALLS; call++) {
            int n = AsyncLibrary.aio_getioev3(records, records.length, HARVEST_TIMEOUT_MS, port);
            if (n > 0) {
                return n;
            }
        }
        return 0;
    }

    /** A listening loopback socket that hands out connected pairs. */
    static final class Loopback implements AutoCloseable {
        final ServerSocketChannel listener;

        Loopback() throws IOException {
            listener = ServerSocketChannel.open();
            listener.bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0));
        }

        Pair connect() throws IOException {
            return connect(0);
        }

        /** A pair whose client receive buffer is {@code receiveBuffer} bytes when that is positive. */
        Pair connect(int receiveBuffer) throws IOException {
            SocketChannel client = SocketChannel.open();
            if (receiveBuffer > 0) {
                client.setOption(StandardSocketOptions.SO_RCVBUF, receiveBuffer);
            }
            client.connect(listener.getLocalAddress());
            return new Pair(client, listener.accept());
        }

        @Override
        public void close() throws IOException {
            listener.close();
        }
    }

    /** Two connected blocking sockets; the server end is the one the tests attach to a port. */
    static final class Pair implements AutoCloseable {
        final SocketChannel client;
        final SocketChannel server;

        Pair(SocketChannel client, SocketChannel server) {
            this.client = client;
            this.server = server;
        }

        int serverFd() {
            return Descriptors.of(server);
        }

        void send(byte[] data) throws IOException {
            ByteBuffer buffer = ByteBuffer.wrap(data);
            while (buffer.hasRemaining()) {
                client.write(buffer);
            }
        }

        byte[] receive(int length) throws IOException {
            ByteBuffer buffer = ByteBuffer.allocate(length);
            while (buffer.hasRemaining()) {
                assertTrue(client.read(buffer) >= 0, "peer closed early");
            }
            return buffer.array();
        }

        /**
         * Waits until the server end has {@code length} bytes to read, so that a read that follows
         * finds them. Bounded; the descriptor is only queried, never read.
         */
        void awaitServerReadable(int length) throws IOException, InterruptedException {
            for (int i = 0; i < 2000 && server.socket().getInputStream().available() < length; i++) {
                Thread.sleep(5);
            }
            assertTrue(server.socket().getInputStream().available() >= length, "data did not arrive");
        }

        @Override
        public void close() throws IOException {
            client.close();
            server.close();
        }
    }
}
