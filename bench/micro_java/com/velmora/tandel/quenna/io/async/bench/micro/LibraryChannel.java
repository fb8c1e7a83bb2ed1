package com.velmora.tandel.quenna.io.async.bench.micro;

import com.velmora.tandel.quenna.io.async.AsyncException;
import com.velmora.tandel.quenna.io.async.AsyncLibrary;
import com.velmora.tandel.quenna.io.async.Descriptors;
import com.velmora.tandel.quenna.io.async.IOCB;
import com.velmora.tandel.quenna.io.async.NativeBuffer;
import java.util.ArrayList;
import java.util.List;

/**
 * The library initialised, one completion port, and the measured end of a pair attached to it. Hands
 * out requests of one-byte buffers on that channel and frees them at close.
 */
final class LibraryChannel implements AutoCloseable {
    final long port;
    final long channel;
    private final List<Runnable> frees = new ArrayList<>();

    LibraryChannel(LoopbackPair pair) {
        AsyncLibrary.load();
        AsyncLibrary.aio_init(0, AsyncException.class);
        port = AsyncLibrary.aio_newCompletionPort();
        channel = AsyncLibrary.aio_prepare2(Descriptors.of(pair.measured), port);
    }

    /** An IOCB on the channel with {@code count} one-byte buffers, call id {@code callId}. */
    IOCB request(int count, long callId) {
        NativeBuffer data = new NativeBuffer(count);
        frees.add(data::close);
        IOCB request = new IOCB(count);
        frees.add(request::close);
        request.setPIOChan(channel);
        request.setCallId(callId);
        for (int k = 0; k < count; k++) {
            request.setBuffer(k, data.address(k), 1);
        }
        return request;
    }

    /** A completion record with a spare buffer of one byte. */
    IOCB record() {
        return request(1, 0);
    }

    @Override
    public void close() {
        AsyncLibrary.aio_dispose(channel);
        AsyncLibrary.aio_closeport2(port);
        AsyncLibrary.aio_shutdown();
        frees.forEach(Runnable::run);
    }
}
