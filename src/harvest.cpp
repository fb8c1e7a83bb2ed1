/*
 * Harvesting: aio_getioev3 waits on a port's epoll instance and, for each event, runs at most one
 * queued transfer of the event's channel and writes its completion into the next completion record.
 *
 * Rules: the harvest is announced (beginHarvest) before its wait and leaves (endHarvest) after its
 * last event; no mutex is held across epoll_wait; each event is handled under its channel's mutex,
 * taken and released in handleEvent, and a record not marked live is left alone.
 */
#include "asyncio.h"

#include <errno.h>
#include <sys/epoll.h>
#include <time.h>

#include "com_velmora_tandel_quenna_io_async_AsyncLibrary.h"

static int64_t monotonicNs(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

namespace {

/* The host's wait, as slices of at most HARVEST_SLICE_MS; a signal starts the whole time-out again. */
struct HarvestWait {
    jint timeout;
    int64_t deadlineNs;
};

}  // namespace

static void startWait(HarvestWait* wait) {
    wait->deadlineNs = wait->timeout > HARVEST_SLICE_MS ? monotonicNs() + (int64_t)wait->timeout * 1000000 : 0;
}

/* Milliseconds to the deadline, rounded up so that the wait never ends early. */
static int64_t msLeft(const HarvestWait* wait) {
    return (wait->deadlineNs - monotonicNs() + 999999) / 1000000;
}

/* The next slice's time-out; *last tells whether it ends the host's wait when it returns nothing. */
static int nextSlice(const HarvestWait* wait, bool* last) {
    if (wait->timeout >= 0 && wait->timeout <= HARVEST_SLICE_MS) {
        *last = true;
        return wait->timeout;
    }
    int64_t left = wait->timeout < 0 ? HARVEST_SLICE_MS + 1 : msLeft(wait);
    *last = left <= HARVEST_SLICE_MS;
    return left <= 0 ? 0 : (int)(left < HARVEST_SLICE_MS ? left : HARVEST_SLICE_MS);
}

/* Waits for events as the host asked; between empty slices the harvest renews its ticket. The trace
 * shows the waits the host would see: the one that ends the call, and each one a signal interrupted. */
static int waitForEvents(epollType* port, HarvestMark* mark, struct epoll_event* events, int maxEvents,
                         jint timeout) {
    HarvestWait wait = {timeout, 0};
    startWait(&wait);
    for (;;) {
        bool last = false;
        int rc = epoll_wait(port->epollFd, events, maxEvents, nextSlice(&wait, &last));
        if (rc != 0 || last) {
            TRACE(" aio_getioev: Return from wait on sys_epoll %d with rc = %d \n", port->epollFd, rc);
        }
        if (rc == -1 && errno == EINTR) {
            startWait(&wait);
        } else if (rc != 0 || last) {
            return rc;
        } else {
            renewHarvest(port, mark);
        }
    }
}

namespace {

/* What one event yielded. */
enum EventOutcome { EVENT_NO_COMPLETION, EVENT_HANGUP_COMPLETION, EVENT_TRANSFER_COMPLETION };

}  // namespace

static void writeHangupCompletion(IOCB* record, EpollEvent* chan, int64_t callId) {
    record->callId = callId;
    record->pIOChan = ptrToHandle(chan);
    record->errorCode = ERROR_NOTHING_MOVED;
    record->bytes = 0;
    record->jitBufferUsed = 0;
    record->completed = 1;
}

/* Write readiness that no write wants: note it, and stop epoll reporting it until a write is queued. */
static void dropWriteInterest(EpollEvent* chan) {
    chan->unrequested |= UNREQUESTED_WRITE;
    changeRegistration(chan, EPOLL_CTL_MOD, MASK_READ);
    TRACE(" aio_getioev: Resetting events to read for fd %d \n", chan->fd);
}

/* Readiness with no transfer due: report a broken descriptor, or note the readiness as unrequested. */
static EventOutcome handleIdleEvent(EpollEvent* chan, uint32_t mask, IOCB* record) {
    TRACE_TEXT(" doRead == FALSE && doWrite == FALSE\n");
    EventOutcome outcome = EVENT_NO_COMPLETION;
    if ((mask & MASK_BROKEN) != 0) {
        /* The request stays queued: the host learns of the hang-up and decides what to cancel. */
        if (chan->readPending == 1 && chan->readCallId != 0) {
            writeHangupCompletion(record, chan, chan->readCallId);
            outcome = EVENT_HANGUP_COMPLETION;
        } else if (chan->writePending == 1 && chan->writeCallId != 0) {
            writeHangupCompletion(record, chan, chan->writeCallId);
            outcome = EVENT_HANGUP_COMPLETION;
        }
        TRACE(" aio_getioev: EPOLLERR | EPOLLHUP for fd %d \n", chan->fd);
    } else {
        if ((mask & EPOLLIN) != 0) {
            chan->unrequested |= UNREQUESTED_READ;
        }
        if ((mask & EPOLLOUT) != 0) {
            dropWriteInterest(chan);
        }
    }
    TRACE(" aio_getioev: Discarding2 event for fd %d \n", chan->fd);
    return outcome;
}

namespace {

/* The part of a harvested transfer that depends on its direction. */
struct HarvestSide {
    struct iovec** pvec;
    int64_t* count;
    int16_t* pending;
    int64_t callId;
};

}  // namespace

static HarvestSide sideOf(EpollEvent* chan, bool reading) {
    if (reading) {
        return HarvestSide{&chan->preadvec, &chan->readveccount, &chan->readPending, chan->readCallId};
    }
    return HarvestSide{&chan->pwritevec, &chan->writeveccount, &chan->writePending, chan->writeCallId};
}

namespace {

/* A completion record's spare buffer lent to a just-in-time read, and the length the read queued. */
struct SpareLoan {
    bool lent;
    size_t queuedLength;
};

}  // namespace

/* A just-in-time read takes the completion record's first buffer as its own first buffer, and reads
 * no more than that buffer holds when the record gives its length. */
static SpareLoan lendSpareBuffer(struct iovec* vec, IOCB* record) {
    SpareLoan loan = {false, vec[0].iov_len};
    vec[0].iov_base = handleToPtr(record->buffers[0].address);
    uint64_t spareLength = (uint64_t)record->buffers[0].length;
    if (spareLength != 0 && spareLength < vec[0].iov_len) {
        vec[0].iov_len = (size_t)spareLength;
    }
    loan.lent = true;
    return loan;
}

static void giveSpareBufferBack(struct iovec* vec, IOCB* record, SpareLoan* loan) {
    if (loan->lent) {
        vec[0].iov_base = nullptr;
        vec[0].iov_len = loan->queuedLength;
        record->jitBufferUsed = 0;
        loan->lent = false;
    }
}

static void traceHarvestTransfer(EpollEvent* chan, bool reading) {
    TRACE(" aio_getioev: Line 944 pIOChan = %lX\n", TRACE_ADDRESS(chan));
    if (reading) {
        TRACE(" aio_getioev: readv fd %d iov_base %p readveccount %i \n", chan->fd, chan->preadvec[0].iov_base,
              (int)chan->readveccount);
    } else {
        TRACE(" aio_getioev: writev fd %i pwritevec %p writeveccount %i \n", chan->fd, (void*)chan->pwritevec,
              (int)chan->writeveccount);
    }
}

/* The transfer would block again: the request stays queued and the record is not counted. */
static EventOutcome requeueHarvest(EpollEvent* chan, IOCB* record, struct iovec* vec, bool doRead, bool doWrite,
                                   SpareLoan* loan) {
    TRACE_TEXT(" aio_getioev: try again! || 0 byte read/write\n");
    if (doRead) {
        chan->readPending = 1;
    }
    if (doWrite) {
        chan->writePending = 1;
    }
    if (doRead && doWrite) {
        changeRegistration(chan, EPOLL_CTL_MOD, MASK_READ_WRITE);
    }
    giveSpareBufferBack(vec, record, loan);
    return EVENT_NO_COMPLETION;
}

/* Runs the queued transfer of one side and writes its completion into record. Channel's mutex held. */
static EventOutcome runQueuedTransfer(EpollEvent* chan, IOCB* record, bool doRead, bool doWrite) {
    bool reading = doRead;
    HarvestSide side = sideOf(chan, reading);
    struct iovec* vec = *side.pvec;
    record->pIOChan = ptrToHandle(chan);
    /* Decided by what the request asked for: a plain read with a null first address must fail with
     * EFAULT, not read into the record, which may hold no buffer descriptor at all. */
    bool lend = reading && chan->readUsesSpareBuffer == 1;
    SpareLoan loan = lend ? lendSpareBuffer(vec, record) : SpareLoan{false, 0};
    record->jitBufferUsed = loan.lent ? 1 : 0;
    traceHarvestTransfer(chan, reading);
    ssize_t r = transfer(chan->fd, vec, *side.count, reading);
    int err = errno;
    record->callId = side.callId;
    *side.pending = 0;
    if (r < 0 && err == EAGAIN) {
        return requeueHarvest(chan, record, vec, doRead, doWrite, &loan);
    }
    if (r > 0) {
        TRACE(" aio_getioev: successful IO operation for fd %d\n", chan->fd);
        setOutcome(record, 0, r);
    } else {
        if (r < 0) {
            TRACE_TEXT(" aio_getioev: dequeued a failed IO operation\n");
        }
        setOutcome(record, r == 0 ? ERROR_NOTHING_MOVED : err, 0);
        giveSpareBufferBack(vec, record, &loan);
    }
    if (reading && *side.count > 0) {
        TRACE("aio_getioev:  freeing preadvec = %p for fd %d\n", (void*)chan->preadvec, chan->fd);
    }
    releaseIovecs(side.pvec, side.count);
    record->completed = 1;
    if (doRead && doWrite) {
        /* The write readiness of this event went unused: have epoll report it again. Made under the
         * mutex, while the record is live: once released, the channel may be retired and its
         * descriptor number attached anew, and a late MOD would point that registration here. */
        changeRegistration(chan, EPOLL_CTL_MOD, MASK_READ_WRITE);
    }
    return EVENT_TRANSFER_COMPLETION;
}

/* Chooses by the event and the pending flags what the event does. Channel's mutex held, record live. */
static EventOutcome handleLiveEvent(EpollEvent* chan, uint32_t mask, IOCB* record) {
    chan->events = mask;
    chan->lastEvents = mask;
    TRACE(" aio_getioev:  Event received for sys_epoll %d fd %d,events mask=%X \n", chan->epollFd, chan->fd, mask);
    bool doRead = (mask & EPOLLIN) != 0 && chan->readPending == 1;
    bool doWrite = (mask & EPOLLOUT) != 0 && chan->writePending == 1;
    if (doRead && doWrite) {
        TRACE_TEXT(" doRead == TRUE && doWrite == TRUE\n");
        TRACE(" aio_getioev: Stored 2nd event for fd %d \n", chan->fd);
    } else if (doRead) {
        TRACE_TEXT(" doRead == TRUE && doWrite == FALSE\n");
        if ((mask & EPOLLOUT) != 0) {
            dropWriteInterest(chan);
        }
    } else if (doWrite) {
        TRACE_TEXT(" doRead == FALSE && doWrite == TRUE\n");
        if ((mask & EPOLLIN) != 0) {
            chan->unrequested |= UNREQUESTED_READ;
        }
    } else {
        return handleIdleEvent(chan, mask, record);
    }
    return runQueuedTransfer(chan, record, doRead, doWrite);
}

/* Handles one event under the channel's mutex; returns the number of completions written (0 or 1). */
static int handleEvent(const struct epoll_event* event, IOCB* record) {
    EpollEvent* chan = (EpollEvent*)event->data.ptr;
    pthread_mutex_lock(&chan->mutex);
    EventOutcome outcome = chan->magic == CHANNEL_LIVE ? handleLiveEvent(chan, event->events, record)
                                                       : EVENT_NO_COMPLETION;
    pthread_mutex_unlock(&chan->mutex);
    if (outcome == EVENT_TRANSFER_COMPLETION) {
        TRACE(" aio_getioev: Returning data: fd=%d, call id=%d, errorcode=%d, ", (int)record->pIOChan,
              (int)record->callId, (int)record->errorCode);
        TRACE("bytes=%d \n", (int)record->bytes);
    }
    return outcome == EVENT_NO_COMPLETION ? 0 : 1;
}

/* How many completion records a call may use: count, capped by the call's capacity and the array. */
static jint usableRecords(JNIEnv* env, jlongArray iocbArray, jint count) {
    jint length = iocbArray != nullptr ? env->GetArrayLength(iocbArray) : 0;
    jint n = count < MAX_HARVEST ? count : MAX_HARVEST;
    n = n < length ? n : length;
    return n > 0 ? n : 0;
}

static bool everyRecordNamed(const jlong* records, jint n) {
    for (jint i = 0; i < n; i++) {
        if (records[i] == 0) {
            return false;
        }
    }
    return true;
}

JNIEXPORT jint JNICALL Java_com_velmora_tandel_quenna_io_async_AsyncLibrary_aio_1getioev3(
    JNIEnv* env, jclass, jlongArray iocbArray, jint count, jint timeout, jlong portHandle) {
    TRACE_TEXT(">aio_getioev3\n");
    epollType* port = toPort(portHandle);
    if (port == nullptr) {
        raiseException(env, "aio_getioev", "Error getting IO epoll event", EBADF);
        return 0;
    }
    jint n = usableRecords(env, iocbArray, count);
    jlong records[MAX_HARVEST];
    if (n > 0) {
        env->GetLongArrayRegion(iocbArray, 0, n, records);
    }
    if (!everyRecordNamed(records, n)) {
        raiseException(env, "aio_getioev", "Completion record address is 0", ERROR_INTERNAL);
        return 0;
    }
    struct epoll_event events[MAX_HARVEST];
    HarvestMark mark;
    beginHarvest(port, &mark);
    TRACE(" aio_getioev: Entering wait on sys_epoll %d timeout %i \n", port->epollFd, timeout);
    /* With no usable record epoll_wait refuses the wait itself (EINVAL), which is reported below. */
    int ready = waitForEvents(port, &mark, events, n, timeout);
    if (ready == -1) {
        int err = errno;
        endHarvest(port, &mark);
        raiseException(env, "aio_getioev", "Error getting IO epoll event", err);
        TRACE("<aio_getioev3, retval = %d\n", 0);
        return 0;
    }
    jint completions = 0;
    for (int i = 0; i < ready; i++) {
        completions += handleEvent(&events[i], toIOCB(records[completions]));
    }
    endHarvest(port, &mark);
    if (n > 0) {
        env->SetLongArrayRegion(iocbArray, 0, n, records);
    }
    TRACE("<aio_getioev3, retval = %d\n", completions);
    return completions;
}
