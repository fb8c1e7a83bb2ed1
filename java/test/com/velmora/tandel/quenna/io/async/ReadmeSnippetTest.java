package com.velmora.tandel.quenna.io.async;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.nio.channels.SocketChannel;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/**
 * The README's Java snippet, word for word between the markers (java/check_readme_snippet.sh keeps
 * the two the same), run once with the data arriving in time and once with the wait timing out.
 */
@Timeout(value = 60, unit = TimeUnit.SECONDS)
class ReadmeSnippetTest {
    private static TestSupport.Loopback loopback;

    @BeforeAll
    static void start() throws Exception {
        loopback = new TestSupport.Loopback();
    }

    @AfterAll
    static void stop() throws Exception {
        loopback.close();
    }

    @Test
    void readsWhatArrivesInTime() throws Exception {
        try (TestSupport.Pair pair = loopback.connect()) {
            pair.send("hello".getBytes());
            pair.awaitServerReadable(5);
            assertEquals("read 5 bytes", snippet(pair.server));
        }
    }

    @Test
    void withdrawsTheReadBeforeItsBufferIsFreedWhenTheWaitTimesOut() throws Exception {
        try (TestSupport.Pair pair = loopback.connect()) {
            assertEquals("timed out; read withdrawn", snippet(pair.server));
        }
    }

    private static String snippet(SocketChannel socket) throws Exception {
        String outcome;
        // README snippet begin
        AsyncLibrary.load();                                      // see "Depending on the jar"
        AsyncLibrary.aio_init(0, AsyncException.class);           // returns 12: CAP_JIT_BUFFERS | CAP_BATCH_IO
        long port = AsyncLibrary.aio_newCompletionPort();
        long channel = AsyncLibrary.aio_prepare2(Descriptors.of(socket), port);   // socket becomes non-blocking

        try (NativeBuffer data = new NativeBuffer(4096); IOCB request = new IOCB(1); IOCB completion = new IOCB(1)) {
            request.setPIOChan(channel);
            request.setCallId(42);
            request.setBuffer(0, data.address(), data.length());
            boolean queued = AsyncLibrary.aio_multiIO3(request.address(), 0, 1, true, false, 1, false);
            if (!queued) {                // finished at once: errorCode 0 and bytes, 107 (nothing moved) or an errno
                outcome = "read " + request.getBytes() + " bytes";
            } else {
                long[] records = {completion.address()};
                int n = AsyncLibrary.aio_getioev3(records, records.length, 1000, port);   // wait up to 1 s
                if (n == 1) {             // completion.getCallId() == 42, getErrorCode(), getBytes()
                    outcome = "read " + completion.getBytes() + " bytes";
                } else {                  // still queued: withdraw it before its buffer is freed
                    AsyncLibrary.aio_cancel2(channel, 42);
                    outcome = "timed out; read withdrawn";
                }
            }
        }

        AsyncLibrary.aio_dispose(channel);      // before closing the socket
        AsyncLibrary.aio_closeport2(port);      // after every channel is disposed and no thread waits on it
        AsyncLibrary.aio_shutdown();
        // README snippet end
        return outcome;
    }
}
