package com.velmora.tandel.quenna.io.async.bench.micro;

import java.io.IOException;

/** A read side whose peer has written, before each batch, exactly the bytes the batch reads. */
abstract class PeerFilled implements Side {
    private final LoopbackPair pair;
    final int count;

    PeerFilled(LoopbackPair pair, int count) {
        this.pair = pair;
        this.count = count;
    }

    @Override
    public int prepare(int wanted) throws IOException {
        int batch = Math.min(wanted, LoopbackPair.CHUNK / count);
        pair.send(batch * count);
        return batch;
    }
}
