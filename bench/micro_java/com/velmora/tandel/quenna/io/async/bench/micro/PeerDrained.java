package com.velmora.tandel.quenna.io.async.bench.micro;

import java.io.IOException;

/**
 * A write side whose peer, before each batch, reads everything the previous batch wrote. Each small
 * write costs the receiving socket a buffer of its own, so batches are short.
 */
abstract class PeerDrained implements Side {
    private static final int BATCH = 64;

    private final LoopbackPair pair;
    final int count;
    private long unread;

    PeerDrained(LoopbackPair pair, int count) {
        this.pair = pair;
        this.count = count;
    }

    @Override
    public int prepare(int wanted) throws IOException {
        pair.receive(unread);
        int batch = Math.min(wanted, BATCH);
        unread = (long) batch * count;
        return batch;
    }
}
