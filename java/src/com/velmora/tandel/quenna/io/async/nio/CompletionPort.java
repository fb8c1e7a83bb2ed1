/*
 * Copyright 2026 The asyncio Authors
 *
 * Licensed under the Apache License, Version 2.0 (the "License");
 * you may not use this file except in compliance with the License.
 * You may obtain a copy of the License at
 *
 *     http://www.apache.org/licenses/LICENSE-2.0
 *
 * Unless required by applicable law or agreed to in writing, software
 * distributed under the License is distributed on an "AS IS" BASIS,
 * WITHOUT WARRANTIES OR CONDITIONS OF ANY KIND, either express or implied.
 * See the License for the specific language governing permissions and
 * limitations under the License.
 */
package com.velmora.tandel.quenna.io.async.nio;

import com.velmora.tandel.quenna.io.async.AsyncLibrary;
import com.velmora.tandel.quenna.io.async.Descriptors;
import com.velmora.tandel.quenna.io.async.IOCB;
import com.velmora.tandel.quenna.io.async.NativeBuffer;
import com.velmora.tandel.quenna.io.async.NativeMemory;
import java.io.IOException;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.VarHandle;
import java.nio.ByteBuffer;
import java.nio.channels.Pipe;
import java.util.Arrays;
import java.util.Queue;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.atomic.AtomicBoolean;

/**
 * One completion port and the thread that harvests it. Socket channels, and listeners once an accept
 * has waited, are attached to a port for life and hold a slot in its table; the slot travels in every
 * call id, so a completion finds its channel by one array read.
 *
 * <p>Call id layout: bit 0 the direction (1 = write), bits 1 to 31 the slot, bits 32 to 62 a
 * sequence number that the slot keeps across the channels that use it, so a late completion of a
 * closed channel never matches a request of the next one. Call ids are never 0 (the library reports
 * hang-ups only for non-zero ids) and never negative; -1 is the port's own wake-up read.
 */
final class CompletionPort implements Runnable {
    /** What holds a slot: it receives the completions whose call ids carry the slot. */
    interface Target {
        /** Called by {@link #attach} with the slot and the slot's next sequence number. */
        void assignSlot(int slot, long sequence);

        /**
         * A completion harvested for the target's channel, on the harvesting thread; {@code recordData}
         * holds what a read queued into the record brought, else it is null.
         */
        void completed(long callId, long pIOChan, long errorCode, long bytes, ByteBuffer recordData);
    }

    /** Most completions one harvest brings: the library fills at most 32 records per call. */
    static final int RECORDS = 32;
    /**
     * Bytes of each record's own buffer, into which a read queued without memory of its own (a heap
     * buffer's) reads when its data arrive. A read that fills it reads on at once (see the socket
     * channel), so the size only decides how often that takes a second call; small, as this memory is
     * the harvesting thread's whether or not any read uses it.
     */
    static final int RECORD_DATA = 4 * 1024;
    /** A bounded wait, so that the thread notices termination without a wake-up. */
    private static final int HARVEST_TIMEOUT_MS = 200;
    /** Tasks run between two waits, so that a flood of posts never keeps completions waiting. */
    private static final int TASKS_PER_ROUND = 256;
    private static final long WAKE_CALL_ID = -1;
    private static final int SLOT_MASK = 0x7FFFFFFF;
    private static final long SEQUENCE_MASK = 0x7FFFFFFFL;
    private static final VarHandle SLOT = MethodHandles.arrayElementVarHandle(Target[].class);

    private final AsyncioChannelGroup group;
    private final long handle;
    private final Queue<Runnable> tasks = new ConcurrentLinkedQueue<>();
    /** Set until the harvester first arms its wake-up read (see the wake-up protocol below). */
    private final AtomicBoolean wakePending = new AtomicBoolean(true);
    private final Pipe wakePipe;
    private final long wakeChannel;
    private final NativeBuffer wakeBuffer = new NativeBuffer(64);
    private final IOCB wakeRequest = new IOCB(1);
    private final ByteBuffer wakeByte = ByteBuffer.allocate(1);
    /** The records' buffers, one region for the harvesting thread; made here, before any lock is held. */
    private final ByteBuffer recordData = ByteBuffer.allocateDirect(RECORDS * RECORD_DATA);

    private volatile Target[] slots = new Target[64];
    private long[] slotSequences = new long[64];
    private int[] freeSlots = new int[64];
    private int freeCount;
    private int nextSlot;
    private volatile Thread harvester;
    /** The harvester as a thread of a fixed pool, null on an executor group; harvester's own. */
    private AsyncioChannelGroup.PoolThread pooled;
    private volatile boolean exited;

    CompletionPort(AsyncioChannelGroup group) throws IOException {
        this.group = group;
        Natives.ensureReady(); // the first port is the first user of the library
        long port;
        try {
            port = AsyncLibrary.aio_newCompletionPort();
        } catch (Throwable e) {
            throw Natives.thrown(e);
        }
        handle = port;
        wakePipe = Pipe.open();
        wakePipe.sink().configureBlocking(false);
        try {
            wakeChannel = AsyncLibrary.aio_prepare2(Descriptors.of(wakePipe.source()), handle);
        } catch (Throwable e) {
            throw Natives.thrown(e);
        }
        wakeRequest.setPIOChan(wakeChannel);
        wakeRequest.setCallId(WAKE_CALL_ID);
        wakeRequest.setBuffer(0, wakeBuffer.address(), wakeBuffer.length());
    }

    long handle() {
        return handle;
    }

    /** Takes a slot for {@code target}. */
    synchronized void attach(Target target) {
        int slot = freeCount > 0 ? freeSlots[--freeCount] : nextSlot++;
        Target[] table = slots;
        if (slot >= table.length) {
            table = Arrays.copyOf(table, table.length * 2);
            slotSequences = Arrays.copyOf(slotSequences, table.length);
            freeSlots = Arrays.copyOf(freeSlots, table.length);
        }
        SLOT.setRelease(table, slot, target);
        slots = table;
        target.assignSlot(slot, slotSequences[slot]);
    }

    /** Frees a slot; {@code sequence} is the last sequence number its channel used. */
    synchronized void detach(int slot, long sequence) {
        SLOT.setRelease(slots, slot, (Target) null);
        slotSequences[slot] = sequence;
        freeSlots[freeCount++] = slot;
    }

    static long callId(int slot, long sequence, boolean write) {
        return ((sequence & SEQUENCE_MASK) << 32) | ((long) slot << 1) | (write ? 1 : 0);
    }

    /** The sequence number after {@code sequence}, skipping 0 so that no call id is 0. */
    static long nextSequence(long sequence) {
        long next = (sequence + 1) & SEQUENCE_MASK;
        return next == 0 ? 1 : next;
    }

    static boolean isWrite(long callId) {
        return (callId & 1) != 0;
    }

    /** True on this port's harvesting thread. */
    boolean onHarvester() {
        return Thread.currentThread() == harvester;
    }

    /** Runs {@code task} on this port's harvesting thread, or here once that thread has gone. */
    void post(Runnable task) {
        tasks.add(task);
        if (exited) {
            // The harvester runs its last tasks after it sets exited, so either it takes the task
            // or the removal here does; never both, never neither.
            if (tasks.remove(task)) {
                task.run();
            }
            return;
        }
        if (Thread.currentThread() != harvester) {
            wakeUp();
        }
    }

    // ---- The wake-up protocol: wakeUp() on any thread, wokenUp() on the harvester.
    //
    // wakePending is set by the one waker that writes the pipe's byte and stays set until the
    // harvester has drained the pipe and queued its next read; wakers that find it set write
    // nothing. Order on the harvester: drain and re-arm first, clear the flag second. Cleared first,
    // a waker could write its byte into the pipe just before the drain swallows it, leaving the flag
    // set with no byte on its way, and no later wakeUp() would ever write again. Wakers add their
    // task before they test the flag, and the harvester runs the queued tasks after it clears the
    // flag (those a round leaves make its next wait return at once), so the task of a waker that
    // wrote nothing is still run at once.

    /** Makes the harvesting thread return from its wait soon. */
    void wakeUp() {
        if (wakePending.compareAndSet(false, true)) {
            synchronized (wakeByte) {
                wakeByte.clear();
                try {
                    wakePipe.sink().write(wakeByte);
                } catch (IOException e) {
                    wakePending.set(false); // the pipe has closed with the port; nobody waits on it
                }
            }
        }
    }

    /** The wake-up read completed: the harvester drains and re-arms, then lets the next waker write. */
    private void wokenUp() {
        armWakeUp();
        wakePending.set(false);
    }

    /** Keeps one read queued on the wake-up pipe, draining what is there first. */
    private void armWakeUp() {
        while (!AsyncLibrary.aio_multiIO3(wakeRequest.address(), 0, 1, true, false, 1, false)) {
            if (wakeRequest.getErrorCode() != 0) {
                return; // cannot happen while this port owns the pipe; the time-out still wakes us
            }
        }
    }

    @Override
    public void run() {
        harvester = Thread.currentThread();
        IOCB[] records = new IOCB[RECORDS];
        ByteBuffer[] data = new ByteBuffer[RECORDS];
        long[] addresses = new long[RECORDS];
        Runnable[] batch = new Runnable[TASKS_PER_ROUND];
        long dataBase = NativeMemory.addressOf(recordData);
        for (int i = 0; i < RECORDS; i++) {
            records[i] = new IOCB(1);
            records[i].setBuffer(0, dataBase + (long) i * RECORD_DATA, RECORD_DATA);
            data[i] = recordData.slice(i * RECORD_DATA, RECORD_DATA);
            addresses[i] = records[i].address();
        }
        pooled = group.enterHarvester();
        try {
            guarded(this::wokenUp);
            while (!group.isStopping()) {
                harvest(records, data, addresses, batch);
            }
        } finally {
            exited = true;
            try {
                runAllTasks(); // only posts that began before exited was set can still come
                close(records);
            } finally {
                group.harvesterExited();
            }
        }
    }

    /**
     * One wait and what it brought. Nothing thrown here ends the thread: channels of the group are
     * still attached to this port, and only once the group is stopping may it be closed under them.
     */
    private void harvest(IOCB[] records, ByteBuffer[] data, long[] addresses, Runnable[] batch) {
        int completions = 0;
        try {
            int timeout = tasks.isEmpty() ? HARVEST_TIMEOUT_MS : 0; // tasks left over: only look
            completions = AsyncLibrary.aio_getioev3(addresses, RECORDS, timeout, handle);
        } catch (Throwable e) { // the wait itself failed; retry after the slice rather than spin
            AsyncioChannelGroup.reportUncaught(e);
            pause();
        }
        for (int k = 0; k < completions; k++) {
            restartDirectCount();
            try {
                toChannel(records[k], data[k]);
            } catch (Throwable e) { // e.g. a buffer the application changed meanwhile; the rest still go
                AsyncioChannelGroup.reportUncaught(e);
            }
        }
        runTasks(batch);
    }

    /** Runs {@code step}; whatever it throws (a library refusal, an Error) is reported, not rethrown. */
    private static void guarded(Runnable step) {
        try {
            step.run();
        } catch (Throwable e) {
            AsyncioChannelGroup.reportUncaught(e);
        }
    }

    private static void pause() {
        try {
            Thread.sleep(HARVEST_TIMEOUT_MS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    /** Hands a completion to its channel; {@code data} is the record's buffer, read from only while here. */
    private void toChannel(IOCB record, ByteBuffer data) {
        long callId = record.getCallId();
        if (callId == WAKE_CALL_ID) {
            wokenUp();
            return;
        }
        Target target = (Target) SLOT.getAcquire(slots, (int) (callId >>> 1) & SLOT_MASK);
        if (target != null) { // null: a late report for a channel closed meanwhile
            target.completed(callId, record.getPIOChan(), record.getErrorCode(), record.getBytes(),
                    record.getJitBufferUsed() == 1 ? data : null);
        }
    }

    /**
     * Runs the tasks posted before this round, at most a batch: a task posted meanwhile (the handler
     * of the next accept a handler asked for, say) waits for the next round, after the completions
     * that came in between, so that a chain of posts never keeps completions waiting.
     */
    private void runTasks(Runnable[] batch) {
        int taken = 0;
        Runnable task;
        while (taken < batch.length && (task = tasks.poll()) != null) {
            batch[taken++] = task;
        }
        for (int k = 0; k < taken; k++) {
            restartDirectCount();
            guarded(batch[k]);
            batch[k] = null;
        }
    }

    /** At the end: every task left, and those they post. */
    private void runAllTasks() {
        Runnable task;
        while ((task = tasks.poll()) != null) {
            restartDirectCount();
            guarded(task);
        }
    }

    /** Each completion and each task starts a new count of directly invoked handlers. */
    private void restartDirectCount() {
        if (pooled != null) {
            pooled.direct = 0;
        }
    }

    /** After every channel of the group is closed: the port goes, its wake-up pipe last. */
    private void close(IOCB[] records) {
        AsyncLibrary.aio_cancel2(wakeChannel, WAKE_CALL_ID);
        AsyncLibrary.aio_dispose(wakeChannel);
        AsyncLibrary.aio_closeport2(handle);
        try {
            wakePipe.source().close();
            wakePipe.sink().close();
        } catch (IOException ignored) {
            // nothing is left to do with the pipe
        }
        wakeRequest.close();
        wakeBuffer.close();
        for (IOCB record : records) {
            record.close();
        }
    }
}
