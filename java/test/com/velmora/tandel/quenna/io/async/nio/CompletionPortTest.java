package com.velmora.tandel.quenna.io.async.nio;

import static com.velmora.tandel.quenna.io.async.nio.Nio2.WAIT_SECONDS;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.velmora.tandel.quenna.io.async.nio.Nio2.NamingFactory;
import com.velmora.tandel.quenna.io.async.nio.Nio2.Peer;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousSocketChannel;
import java.nio.channels.CompletionHandler;
import java.nio.channels.SocketChannel;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.Semaphore;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/**
 * The library's completion port on its own: how tasks posted from other threads reach the
 * harvesting thread. Runs on the library's provider only; the JDK has no such part.
 */
@Timeout(60)
class CompletionPortTest {
    /** Far below the port's 200 ms wait, far above a wake-up on a busy machine. */
    private static final long PROMPT_MILLIS = 100;

    private AsyncioChannelGroup group;

    @AfterEach
    void terminate() throws Exception {
        if (group != null) {
            group.shutdownNow();
            assertTrue(group.awaitTermination(WAIT_SECONDS, TimeUnit.SECONDS), "group did not terminate");
        }
    }

    private CompletionPort onePort(NamingFactory threads) throws Exception {
        group = (AsyncioChannelGroup) Nio2.ours().openAsynchronousChannelGroup(1, threads);
        return group.nextPort();
    }

    /** Posts a task from this thread and returns how long it took to run, in milliseconds. */
    private static long postAndWait(CompletionPort port) throws InterruptedException {
        CountDownLatch ran = new CountDownLatch(1);
        long start = System.nanoTime();
        port.post(ran::countDown);
        assertTrue(ran.await(WAIT_SECONDS, TimeUnit.SECONDS), "posted task never ran");
        return TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
    }

    /**
     * wake-up race: posters on several threads wake the harvester over and over, so that posts land
     * while it is re-arming its wake-up. However they interleave, a later post still wakes it at once
     * rather than at the end of its wait. A lost wake-up would leave every later post waiting for the
     * whole wait; the median of the probes after the storm tells the two apart.
     */
    @Test
    void postsFromOtherThreadsKeepWakingTheHarvesterAfterAStormOfWakeUps() throws Exception {
        CompletionPort port = onePort(new NamingFactory("wake"));
        int posters = 4;
        long stormEnd = System.nanoTime() + TimeUnit.SECONDS.toNanos(4);
        AtomicInteger slow = new AtomicInteger();
        List<Thread> threads = new ArrayList<>();
        for (int i = 0; i < posters; i++) {
            Thread poster = new Thread(() -> {
                Semaphore ran = new Semaphore(0);
                try {
                    while (System.nanoTime() < stormEnd && slow.get() == 0) {
                        port.post(ran::release);
                        if (!ran.tryAcquire(PROMPT_MILLIS, TimeUnit.MILLISECONDS)) {
                            slow.incrementAndGet(); // a wake-up went missing; the probes below confirm it
                            ran.acquire();
                        }
                    }
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }, "poster-" + i);
            poster.start();
            threads.add(poster);
        }
        for (Thread poster : threads) {
            poster.join();
        }
        long[] probes = new long[9];
        for (int i = 0; i < probes.length; i++) {
            probes[i] = postAndWait(port);
        }
        Arrays.sort(probes);
        assertTrue(probes[probes.length / 2] < PROMPT_MILLIS,
                () -> "posted tasks wait for the harvest slice: " + Arrays.toString(probes));
    }

    /**
     * post-vs-exit race: tasks posted while the harvester ends its last round each run exactly once,
     * on the harvester or, once it has gone, on the poster.
     */
    @Test
    void everyTaskPostedWhileTheHarvesterExitsRunsOnce() throws Exception {
        for (int round = 0; round < 100; round++) {
            AsyncioChannelGroup rounds = (AsyncioChannelGroup) Nio2.ours()
                    .openAsynchronousChannelGroup(1, new NamingFactory("exit"));
            CompletionPort port = rounds.nextPort();
            AtomicInteger ran = new AtomicInteger();
            CountDownLatch posting = new CountDownLatch(1);
            int[] posted = new int[1];
            Thread poster = new Thread(() -> {
                posting.countDown();
                while (!rounds.isTerminated()) {
                    port.post(ran::incrementAndGet);
                    posted[0]++;
                }
                port.post(ran::incrementAndGet); // after termination as well
                posted[0]++;
            });
            poster.start();
            posting.await();
            rounds.shutdown();
            assertTrue(rounds.awaitTermination(WAIT_SECONDS, TimeUnit.SECONDS), "group did not terminate");
            poster.join();
            assertEquals(posted[0], ran.get(), "round " + round + ": tasks run of those posted");
        }
    }

    /**
     * An Error on the harvesting thread (here thrown by a posted task; in the field an
     * OutOfMemoryError in a completion) goes to the thread's uncaught-exception handler, and the
     * thread harvests on: the port stays open under the channels attached to it, which still
     * complete their I/O.
     */
    @Test
    void anErrorOnTheHarvesterNeitherEndsItNorClosesThePort() throws Exception {
        NamingFactory threads = new NamingFactory("survivor");
        CompletionPort port = onePort(threads);
        try (Peer peer = new Peer();
                AsynchronousSocketChannel channel = Nio2.ours().openAsynchronousSocketChannel(group)) {
            Nio2.result(channel.connect(peer.address()));
            try (SocketChannel other = peer.accept()) {
                Error error = new OutOfMemoryError("thrown on the harvester");
                port.post(() -> {
                    throw error;
                });
                CompletableFuture<Thread> probe = new CompletableFuture<>();
                port.post(() -> probe.complete(Thread.currentThread()));
                Thread ranOn = probe.get(WAIT_SECONDS, TimeUnit.SECONDS);
                assertTrue(threads.madeThread(ranOn), "a task after the Error ran on " + ranOn);
                assertEquals(List.of(error), List.copyOf(threads.uncaught));
                assertFalse(group.isTerminated(), "the group terminated with a channel open");
                other.write(ByteBuffer.wrap(new byte[] {5}));
                ByteBuffer into = ByteBuffer.allocateDirect(1);
                assertEquals(1, Nio2.result(channel.read(into)));
                assertEquals(5, into.get(0));
            }
        }
    }
    /**
     * A task that posts the next, on and on, takes one round of the harvester each: a completion that
     * came meanwhile is handed out in between, not after the whole chain (as a chain of accepts that
     * each find the next connection at once would otherwise keep every read waiting).
     */
    @Test
    void aChainOfPostsLetsACompletionThatCameMeanwhileIn() throws Exception {
        int links = 50;
        CompletionPort port = onePort(new NamingFactory("chain"));
        try (Peer peer = new Peer();
                AsynchronousSocketChannel channel = Nio2.ours().openAsynchronousSocketChannel(group)) {
            Nio2.result(channel.connect(peer.address()));
            try (SocketChannel other = peer.accept()) {
                AtomicInteger ran = new AtomicInteger();
                CompletableFuture<Integer> readAfter = new CompletableFuture<>();
                channel.read(ByteBuffer.allocateDirect(1), null, new CompletionHandler<Integer, Void>() {
                    @Override
                    public void completed(Integer bytes, Void attachment) {
                        readAfter.complete(ran.get());
                    }

                    @Override
                    public void failed(Throwable e, Void attachment) {
                        readAfter.completeExceptionally(e);
                    }
                });
                Runnable[] link = new Runnable[1];
                link[0] = () -> {
                    if (ran.incrementAndGet() == 1) {
                        writeByte(other); // the read's completion is ready once this returns
                    }
                    if (ran.get() < links) {
                        port.post(link[0]);
                    }
                };
                port.post(link[0]);
                int tasksBefore = readAfter.get(WAIT_SECONDS, TimeUnit.SECONDS);
                assertTrue(tasksBefore < links, "the read's handler waited for the whole chain of " + links + " tasks");
            }
        }
    }

    private static void writeByte(SocketChannel peer) {
        try {
            peer.write(ByteBuffer.wrap(new byte[] {1}));
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }
}
