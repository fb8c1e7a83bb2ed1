package example;

import com.velmora.tandel.quenna.io.async.AsyncException;
import com.velmora.tandel.quenna.io.async.AsyncLibrary;
import com.velmora.tandel.quenna.io.async.Descriptors;
import com.velmora.tandel.quenna.io.async.IOCB;
import com.velmora.tandel.quenna.io.async.NativeBuffer;
import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;

/** Reads what a peer sent through a completion port: the library's smallest complete program. */
public final class ReadOnce {
    private static final long CALL_ID = 42;     // any value; the completion carries it back

    private ReadOnce() {
    }

    public static void main(String[] args) throws IOException {
        AsyncLibrary.load();                               // the library inside the jar, for this platform
        AsyncLibrary.aio_init(0, AsyncException.class);    // once per process; returns the capabilities, 12
        int status = 0;
        try (ServerSocketChannel listener = ServerSocketChannel.open(); SocketChannel peer = SocketChannel.open()) {
            listener.bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0));
            peer.connect(listener.getLocalAddress());
            try (SocketChannel socket = listener.accept()) {
                peer.write(ByteBuffer.wrap("hello".getBytes(StandardCharsets.US_ASCII)));
                System.out.println(read(socket, 1000));
            }
        } catch (AsyncException e) {    // a refusal: a host mistake (code -99) or an epoll failure (an errno)
            System.err.println("refused: " + e.getMessage() + " (code " + e.getCode() + ")");
            status = 1;
        }
        AsyncLibrary.aio_shutdown();    // once every port is closed
        System.exit(status);
    }

    /** One read of up to 4 KiB from socket, waiting at most timeoutMs milliseconds for data. */
    public static String read(SocketChannel socket, int timeoutMs) {
        try (NativeBuffer data = new NativeBuffer(4096); IOCB request = new IOCB(1); IOCB completion = new IOCB(1)) {
            long port = AsyncLibrary.aio_newCompletionPort();
            long channel = 0;
            try {
                channel = AsyncLibrary.aio_prepare2(Descriptors.of(socket), port);   // socket becomes non-blocking
                request.setPIOChan(channel);
                request.setCallId(CALL_ID);
                request.setBuffer(0, data.address(), data.length());
                IOCB outcome = request;         // a request that finishes at once leaves its outcome here
                if (AsyncLibrary.aio_multiIO3(request.address(), 0, 1, true, false, 1, false)) {   // queued
                    long[] records = {completion.address()};
                    if (AsyncLibrary.aio_getioev3(records, records.length, timeoutMs, port) == 0) {
                        AsyncLibrary.aio_cancel2(channel, CALL_ID);   // withdrawn before its buffer is freed
                        return "timed out; read withdrawn";
                    }
                    outcome = completion;       // its getCallId() is CALL_ID: the only request queued
                }
                if (outcome.getErrorCode() == IOCB.ERROR_NOTHING_MOVED) {
                    return "end of stream";
                }
                if (outcome.getErrorCode() != 0) {
                    return "read failed: " + errorText(outcome.getErrorCode());
                }
                return "read " + outcome.getBytes() + " bytes";
            } finally {
                if (channel != 0) {
                    AsyncLibrary.aio_dispose(channel);   // before the socket is closed
                }
                AsyncLibrary.aio_closeport2(port);       // after its channels, with no thread waiting on it
            }
        }
    }

    /** The system's text for an errno of a failed transfer, such as "Connection reset by peer". */
    private static String errorText(long errno) {
        byte[] text = new byte[256];
        int length = AsyncLibrary.aio_getErrorString((int) errno, text);
        return new String(text, 0, length, StandardCharsets.UTF_8);
    }
}
