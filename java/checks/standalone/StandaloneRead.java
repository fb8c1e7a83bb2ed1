import com.velmora.tandel.quenna.io.async.AsyncException;
import com.velmora.tandel.quenna.io.async.AsyncLibrary;
import com.velmora.tandel.quenna.io.async.Descriptors;
import com.velmora.tandel.quenna.io.async.IOCB;
import com.velmora.tandel.quenna.io.async.NativeBuffer;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;

/** A program that knows only the jar: it loads the library, reads through a port and exits 0. */
public final class StandaloneRead {
    private StandaloneRead() {
    }

    public static void main(String[] args) throws Exception {
        AsyncLibrary.load();
        AsyncLibrary.aio_init(0, AsyncException.class);
        long port = AsyncLibrary.aio_newCompletionPort();
        try (ServerSocketChannel listener = ServerSocketChannel.open()
                        .bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0));
                SocketChannel client = SocketChannel.open(listener.getLocalAddress());
                SocketChannel server = listener.accept();
                NativeBuffer data = new NativeBuffer(16);
                IOCB request = new IOCB(1);
                IOCB completion = new IOCB(1)) {
            long channel = AsyncLibrary.aio_prepare2(Descriptors.of(server), port);
            request.setPIOChan(channel);
            request.setCallId(42);
            request.setBuffer(0, data.address(), data.length());
            if (!AsyncLibrary.aio_multiIO3(request.address(), 0, 1, true, false, 1, false)) {
                throw new IllegalStateException("the read was not queued: error " + request.getErrorCode());
            }
            client.write(ByteBuffer.wrap("hello".getBytes(StandardCharsets.US_ASCII)));
            int n = AsyncLibrary.aio_getioev3(new long[] {completion.address()}, 1, 5000, port);
            if (n != 1 || completion.getCallId() != 42 || completion.getBytes() != 5) {
                throw new IllegalStateException(n + " completions, call " + completion.getCallId() + ", "
                        + completion.getBytes() + " bytes");
            }
            AsyncLibrary.aio_dispose(channel);
        }
        AsyncLibrary.aio_closeport2(port);
        AsyncLibrary.aio_shutdown();
        System.out.println("read 5 bytes through a port");
    }
}
