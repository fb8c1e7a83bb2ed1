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
package com.velmora.tandel.quenna.io.async;

/**
 * The native completion-port library: twelve native methods over Linux epoll.
 *
 * <p>Call {@link #load()} (or {@link #load(boolean)} for the traced build) once per process, then
 * {@link #aio_init(int, Class)} with the exception class to throw, normally {@link AsyncException}.
 * The first native method called before a load has returned throws an {@link UnsatisfiedLinkError}
 * that says so; the class then stays unusable in that JVM, as a class whose initialisation failed.
 * Create a port, attach descriptors to it as channels, submit requests described by {@link IOCB}s,
 * and harvest their completions on any number of threads; dispose every channel before its descriptor
 * and its port are closed, and close every port before {@link #aio_shutdown()}.
 *
 * <p>Handles of ports and channels, and addresses of {@link IOCB}s, are native addresses carried in a
 * {@code long}; 0 is never a valid handle. A handle must not be used once it has been disposed or
 * closed: the library cannot recognise a freed record.
 *
 * <p>Refusals are thrown; failures of a transfer are not, they arrive as the {@code errorCode} of an
 * {@link IOCB}. Once initialised with {@link AsyncException}, every refusal is an {@link AsyncException};
 * before {@link #aio_init(int, Class)} and after {@link #aio_shutdown()} it is a plain {@link Throwable}.
 *
 * <p>Threads: any number of threads may call any method at the same time, except that
 * {@link #aio_init(int, Class)} and {@link #aio_shutdown()} run while no other method of the library
 * runs. Each method below says what it needs of the channel or port it works on.
 */
public final class AsyncLibrary extends Loading {
    /** Name of the release build, {@code libasyncio.so}, as {@link System#loadLibrary(String)} takes it. */
    public static final String RELEASE_LIBRARY = "asyncio";
    /** Name of the build with the trace log "traceaio.txt", {@code libasyncio_trace.so}. */
    public static final String TRACED_LIBRARY = "asyncio_trace";

    /** Capability bit: reads whose buffer is supplied at completion time ({@code useJITBuffer}). */
    public static final int CAP_JIT_BUFFERS = 4;
    /** Capability bit: requests with more than 1024 buffers, moved in batches of 1024. */
    public static final int CAP_BATCH_IO = 8;

    static final String NOT_LOADED = "the asyncio native library is not loaded: call AsyncLibrary.load() (or"
            + " load(true) for the traced build) and let it return before the first native method";

    static {
        requireLoaded();
    }

    private AsyncLibrary() {
    }

    /**
     * The JVM's own error for a native method without its library names the method and nothing else.
     * This runs on the first call of a native method only: the load methods are declared in the
     * superclass, so calling them does not initialise this class. The probe does nothing once bound.
     */
    private static void requireLoaded() {
        try {
            aio_initIOCB();
        } catch (UnsatisfiedLinkError e) {
            throw new UnsatisfiedLinkError(NOT_LOADED);
        }
    }

    /**
     * Initialises the library: records the exception class it throws from now on and returns the
     * capability set. Call it once, while no other method of the library runs.
     *
     * @param unused ignored by the library; pass 0
     * @param exceptionClass the class of the refusals thrown from now on: a {@link Throwable} with a
     *     public (String message, String platformText, int code) constructor, normally
     *     {@code AsyncException.class}
     * @return the capability set, {@link #CAP_JIT_BUFFERS} | {@link #CAP_BATCH_IO} (12), on every path,
     *     also when it throws
     * @throws AsyncException (of the class given) when already initialised ("Library already
     *     initialized!", code -99), or when the library's own epoll instance cannot be created
     *     ("Problem creating epoll file descriptor", the {@code errno}). A class that is not a
     *     {@code Throwable} or lacks the constructor is refused with a plain {@code Throwable}, and the
     *     library stays uninitialised
     */
    public static native int aio_init(int unused, Class<? extends Throwable> exceptionClass);

    /**
     * Marks the library uninitialised and releases the exception class; from now on refusals are plain
     * {@link Throwable}s. Ports and channels still open are not touched: close them first. Call it while
     * no other method of the library runs; {@link #aio_init(int, Class)} may follow again. Refused with a
     * plain {@code Throwable}, "Library not initialized", when it is not initialised.
     */
    public static native void aio_shutdown();

    /**
     * Creates a completion port: an epoll instance of its own, which threads wait on with
     * {@link #aio_getioev3(long[], int, int, long)}. Safe from any thread.
     *
     * @return the port handle; 0 only after throwing
     * @throws AsyncException "Library not initialized" (a plain Throwable then), "Problem creating epoll
     *     file descriptor" with the {@code errno}, or "Unable to obtain epollType" (code -99) when memory
     *     runs out
     */
    public static native long aio_newCompletionPort();

    /**
     * Closes a port: its epoll instance, and frees every channel record retired on it. Dispose every
     * channel of the port first; no thread may work on the port or its channels during or after the
     * call.
     *
     * @param port the port handle
     * @throws AsyncException (code -99) "Library not initialized", "Unable to obtain epollType structure!"
     *     for handle 0, "Port has a harvest in progress" while a thread waits on the port, or "Port has
     *     live channels attached" while a channel of the port is not disposed (either way the port stays
     *     usable; close it once no harvest runs and every channel is disposed)
     */
    public static native void aio_closeport2(long port);

    /**
     * Attaches a descriptor to a port as a channel. The descriptor's status flags become exactly
     * {@code O_NONBLOCK}; nothing is registered with epoll until the first request is queued. The
     * descriptor stays the host's: the library never closes it. Safe from any thread.
     *
     * @param fd the descriptor, typically of a socket ({@link Descriptors#of(java.nio.channels.Channel)})
     * @param port the port handle
     * @return the channel handle, which also goes into {@code pIOChan} of each request; 0 only after
     *     throwing
     * @throws AsyncException (code -99) "Library not initialized", "Unable to obtain epoll_event
     *     structure!" when memory runs out, or "Unable to obtain epollType structure!" for port 0
     */
    public static native long aio_prepare2(long fd, long port);

    /**
     * Retires a channel: removes its descriptor from the port's epoll set and drops any request still
     * queued on it, which never completes. Call it before closing the descriptor and the port, and do
     * not use the handle afterwards. May run while other threads harvest the port: an event already in
     * flight for the channel is skipped.
     *
     * @param pIOChan the channel handle
     * @throws AsyncException (code -99) "Library not initialized", "Double Dispose", "Nuked Memory!!!" for
     *     a record that is not a channel, "Unable to obtain epoll_event structure!" for handle 0, or
     *     "Unable to remove fd from epoll file set" when the descriptor was closed first
     */
    public static native void aio_dispose(long pIOChan);

    /**
     * Submits one read or one write: tries it at once and, when it would block and waiting is allowed,
     * queues it on the channel. A channel holds at most one queued read and one queued write; a read and
     * a write on one channel may be submitted from two threads at once, two reads may not. A read (or
     * write) submitted while one is queued on the channel is refused before it is tried, and the queued
     * one stays; a request reported with a hang-up stays queued until {@link #aio_cancel2(long, long)}
     * withdraws it.
     *
     * <p>Not queued (false): the request is over and the IOCB's {@code errorCode} and {@code bytes} hold
     * its outcome (0 and the bytes moved; 107 when nothing moved, for a read the end of stream; else the
     * {@code errno}). Queued (true): the completion arrives in a record given to
     * {@link #aio_getioev3(long[], int, int, long)}, matched by {@code pIOChan} and {@code callId}; the
     * IOCB may be reused at once, but its buffers stay the library's until the completion or until
     * {@link #aio_cancel2(long, long)} returns 0.
     *
     * <p>Threads: the call is done with the IOCB once it has released the channel's mutex, after which
     * a harvest on another thread may already deliver the request's completion, before this call has
     * returned true; that thread may then reuse or free the IOCB. So the host's record of the request
     * (what its {@code pIOChan} and {@code callId} lead to) must be in place before the call.
     * Everything the calling thread did before the call happens-before what the thread that harvests
     * the completion does after its {@link #aio_getioev3(long[], int, int, long)} returns. A queued
     * transfer runs once per readiness and completes with what that one transfer moved: a write may
     * complete short, and the host submits the rest. The file docs/natives.md ("Threading contract")
     * gives the reasons.
     *
     * @param piocb address of the request's {@link IOCB}: {@code pIOChan}, {@code callId} and
     *     {@code count} buffer descriptors
     * @param position stored with a queued request, otherwise unused (sockets have no file offset)
     * @param count number of buffer descriptors: 1 uses {@code read}/{@code write}, up to 1024 one
     *     vectored call, more go in batches of 1024
     * @param isRead true for a read, false for a write
     * @param forceQueue true queues the request whenever the attempt fails, whatever the error
     * @param waitAllowed non-zero queues a request that would block and reports any other failure; 0
     *     queues nothing and reports a failure only on a channel whose last event was a hang-up or error
     * @param useJITBuffer true for a queued read that keeps no buffer address: it reads into the first
     *     buffer of the completion record that receives it ({@link IOCB#getJitBufferUsed()} is 1), at
     *     most the request's first length and at most that buffer's length when it is not 0; without
     *     it a buffer address of 0 is a bad address like any other ({@code errorCode} 14, EFAULT)
     * @return true when the request was queued
     * @throws AsyncException (code -99) "IOCB address is 0", "IOCB names no channel (pIOChan is 0)",
     *     "Request on a disposed channel", "Read already queued on this channel" or "Write already queued
     *     on this channel", "Unable to obtain iovec array" when memory runs out, or, when
     *     epoll refuses the descriptor, "Unable to add fd for Reads to epoll file set" or "Unable to add
     *     fd to epoll file set" (the IOCB's {@code errorCode} then holds the {@code errno})
     */
    public static native boolean aio_multiIO3(long piocb, long position, int count, boolean isRead,
            boolean forceQueue, long waitAllowed, boolean useJITBuffer);

    /**
     * Waits on a port once and runs the queued transfers whose readiness has arrived, writing each
     * completion into the next record: {@code pIOChan}, {@code callId}, {@code errorCode},
     * {@code bytes}, {@code jitBufferUsed} and, last, {@code completed} (set to 1, never cleared by the
     * library). Exactly the first n records hold completions of this call. Any number of threads may
     * harvest one port at once, each with records of its own.
     *
     * <p>Threads: the records are written only during this call; the one after the first n may have
     * been written in part and holds nothing. Once the call has returned a request's completion, this
     * thread sees everything the thread that submitted the request did before its
     * {@link #aio_multiIO3(long, long, int, boolean, boolean, long, boolean)}: the channel's mutex
     * orders the two. Nothing else is ordered; what this call wrote reaches other threads through the
     * host's own synchronisation. No method wakes a thread waiting here, and
     * {@link #aio_closeport2(long)} refuses while one does, so a host stops its harvesting threads with
     * a bounded {@code timeout} and a flag checked between calls, or with a wake-up read of its own: a
     * pipe attached to the port, with a read queued, that one byte completes. The file docs/natives.md
     * ("Threading contract") gives the reasons.
     *
     * <p>Several harvesters: a hang-up report (107 for a request that stays queued) is written while
     * its request is queued but handed to the host only when its call returns, so with several threads
     * harvesting one port it can reach the host after that request's final completion, after its
     * withdrawal, and after its channel was disposed. The host therefore matches each completion to its
     * current request by {@code callId} and {@code pIOChan} and drops one that matches none; drops a
     * 107 for an id it no longer has queued, and for one it has, calls
     * {@link #aio_cancel2(long, long)} (0: the request was queued and is withdrawn, submit it again);
     * and never reuses a call id while an older report may be in flight, so a request submitted again
     * takes a new one. A 107 that matches, for which the withdrawal returns 1, is the request's final
     * completion with one harvesting thread per port; with several it may also be a report overtaken
     * by the final completion another thread delivers.
     *
     * @param iocbArray addresses of completion records ({@link IOCB#address()}); left unchanged
     * @param count how many of them to use, 1 to 32 (more is taken as 32, and never more than the
     *     array holds)
     * @param timeout the longest wait in milliseconds; 0 polls, a negative value waits without limit.
     *     A signal starts it again; the call may return 0 earlier when readiness brought no completion
     * @param port the port handle
     * @return n, the number of completions written, 0 when none
     * @throws AsyncException "Completion record address is 0" (code -99; nothing consumed), or "Error
     *     getting IO epoll event" with the {@code errno}: {@code EBADF} (9) for port 0, {@code EINVAL}
     *     (22) when no record is usable
     */
    public static native int aio_getioev3(long[] iocbArray, int count, int timeout, long port);

    /**
     * Withdraws a queued request, which then never completes, and hands its buffers back. Safe from
     * any thread, also while other threads harvest the channel's port: for every queued request the
     * host sees either its completion or a 0 from here, never both (a hang-up report with
     * {@code errorCode} 107 aside, which leaves the request queued). The read side is matched first,
     * on its call id alone.
     *
     * @param pIOChan the channel handle
     * @param callId the call id the request was submitted with
     * @return 0 when a request was withdrawn, 1 when none matched (already completed, or never queued)
     */
    public static native int aio_cancel2(long pIOChan, long callId);

    /** Does nothing, whether or not the library is initialised; kept for hosts that call it. */
    public static native void aio_initIOCB();

    /** Does nothing, whether or not the library is initialised; kept for hosts that call it. */
    public static native void aio_termIOCB();

    /**
     * Copies the C library's text for an error number into {@code buffer}, without a terminating
     * zero, and returns its length. Needs no initialisation; safe from any thread.
     *
     * @param errno the error number, for example an {@code errorCode} of an {@link IOCB}
     * @param buffer receives the text; 256 bytes hold every text (longer ones are cut at 256)
     * @return the length of the text in bytes; 0 when there is none
     * @throws AsyncException "Null byte array for the error text" (code -99) for a null array
     * @throws ArrayIndexOutOfBoundsException when the array is shorter than the text
     */
    public static native int aio_getErrorString(int errno, byte[] buffer);
}
