/*
 * Submission: aio_multiIO3 tries a request at once and settles it in its IOCB, or queues it in the
 * channel's slot for its direction and adds the descriptor to the epoll set on the channel's first
 * queued request. The transfers (transfer, batchIO), registration changes and IOCB outcomes that
 * the harvest shares live here too.
 *
 * Rules: aio_multiIO3 alone takes and releases the channel's mutex, and all it calls runs under
 * that mutex. changeRegistration is called only under the channel's mutex while the record
 * is live, so that it never reaches a descriptor retired and attached anew under the same number.
 */
#include "asyncio.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "com_velmora_tandel_quenna_io_async_AsyncLibrary.h"

ssize_t batchIO(int fd, struct iovec* iov, int count, int16_t isRead) {
    int start = 0;
    while (start < count && iov[start].iov_len == 0) {
        start++;
    }
    if (start == count) {
        TRACE(" batchIO: fd=%d: all buffers are length zero\n", fd);
        return -1;
    }
    TRACE(" batchIO: fd=%d: starting at index %d\n", fd, start);
    int left = count - start;
    int batchsize = left >= MAX_BATCH ? MAX_BATCH : left;
    struct iovec* batch = iov + start;
    ssize_t total = -1;
    while (batchsize > 0) {
        ssize_t rc = isRead ? readv(fd, batch, batchsize) : writev(fd, batch, batchsize);
        TRACE(" batchIO: fd=%d: batchsize=%d, rc=%d bytes\n", fd, batchsize, (int)rc);
        if (rc < 0) {
            break;
        }
        total = total == -1 ? rc : total + rc;
        size_t wanted = 0;
        for (int k = 0; k < batchsize; k++) {
            wanted += batch[k].iov_len;
        }
        if ((size_t)rc != wanted) {
            break;
        }
        left -= batchsize;
        batch += batchsize;
        batchsize = left >= MAX_BATCH ? MAX_BATCH : left;
    }
    TRACE(" batchIO: fd=%d: total bytes=%d\n", fd, (int)total);
    return total;
}

/*
 * One transfer of a whole iovec array: read/write for one buffer, one vectored call up to
 * MAX_BATCH, batchIO beyond. An all-empty array moves nothing and reports 0 like a short vector
 * does, not -1 with whatever errno the thread had.
 */
ssize_t transfer(int fd, struct iovec* vec, int64_t count, bool reading) {
    if (count == 1) {
        return reading ? read(fd, vec[0].iov_base, vec[0].iov_len) : write(fd, vec[0].iov_base, vec[0].iov_len);
    }
    if (count > MAX_BATCH) {
        errno = 0;
        ssize_t n = batchIO(fd, vec, (int)count, reading ? 1 : 0);
        return n == -1 && errno == 0 ? 0 : n;
    }
    return reading ? readv(fd, vec, (int)count) : writev(fd, vec, (int)count);
}

static void fillIovecs(struct iovec* vec, IOCB* iocb, jint count) {
    for (jint k = 0; k < count; k++) {
        vec[k].iov_base = handleToPtr(iocb->buffers[k].address);
        vec[k].iov_len = (size_t)iocb->buffers[k].length;
    }
}

/* A just-in-time request keeps the lengths only; its addresses are zeroed in the IOCB too. */
static void fillJitIovecs(struct iovec* vec, IOCB* iocb, jint count) {
    for (jint k = 0; k < count; k++) {
        vec[k].iov_base = nullptr;
        vec[k].iov_len = (size_t)iocb->buffers[k].length;
        iocb->buffers[k].address = 0;
    }
}

void setOutcome(IOCB* iocb, int64_t errorCode, int64_t bytes) {
    iocb->errorCode = errorCode;
    iocb->bytes = bytes;
}

/* The data word of every registration is the channel record, so each event leads to it. */
static int setRegistration(int epollFd, int fd, EpollEvent* chan, int op, uint32_t mask) {
    struct epoll_event event;
    event.events = mask;
    event.data.ptr = chan;
    return epoll_ctl(epollFd, op, fd, &event);
}

int changeRegistration(EpollEvent* chan, int op, uint32_t mask) {
    return setRegistration(chan->epollFd, chan->fd, chan, op, mask);
}

/* Adds the descriptor on the channel's first queued request; registered only once the add held. */
static int addRegistration(EpollEvent* chan, uint32_t mask) {
    if (changeRegistration(chan, EPOLL_CTL_ADD, mask) == -1) {
        return -1;
    }
    chan->registered = 1;
    return 0;
}

namespace {

/* One request being submitted; used while its channel's mutex is held. */
struct Submission {
    EpollEvent* chan;
    IOCB* iocb;
    jint count;
    bool reading;
    jlong position;
    jboolean forceQueue;
    jlong waitAllowed;
    jboolean useJITBuffer;
};

/* How a submission under the channel's mutex ended; the function holding the lock acts on it. */
enum SubmitOutcome {
    SUBMIT_SETTLED,
    SUBMIT_QUEUED,
    SUBMIT_NO_IOVECS,
    SUBMIT_NOT_REGISTERED,
    SUBMIT_NOT_LIVE,
    SUBMIT_SLOT_TAKEN
};

}  // namespace

static struct iovec* allocateIovecs(jint count) {
    return (struct iovec*)malloc(sizeof(struct iovec) * (size_t)count);
}

/* A failed registration: its errno goes to the IOCB and the side it was for is idle again. */
static void failRegistration(const Submission* s) {
    setOutcome(s->iocb, errno, 0);
    EpollEvent* chan = s->chan;
    if (s->reading) {
        chan->readPending = 0;
        releaseIovecs(&chan->preadvec, &chan->readveccount);
    } else {
        chan->writePending = 0;
        releaseIovecs(&chan->pwritevec, &chan->writeveccount);
    }
}

/* A read queued on a registered descriptor after a hard error gets no new edge from the kernel;
 * a MOD makes epoll look at the descriptor again and report the state it is already in. */
static void rearmForReport(EpollEvent* chan) {
    changeRegistration(chan, EPOLL_CTL_MOD, chan->writePending == 1 ? MASK_READ_WRITE : MASK_READ);
}

/* Stores a read in the channel's read slot and registers the descriptor if this is its first. */
static bool queueRead(const Submission* s, struct iovec* vec, int err) {
    EpollEvent* chan = s->chan;
    free(chan->preadvec);
    chan->readPending = 1;
    chan->readCallId = s->iocb->callId;
    chan->preadvec = vec;
    chan->readPosition = s->position;
    chan->readveccount = s->count;
    chan->readUsesSpareBuffer = s->useJITBuffer != 0 ? 1 : 0;
    TRACE("aio_multiIO3:  Requesting async read on fd %d preadvec = %p\n", chan->fd, (void*)vec);
    if (chan->registered != 0) {
        if (err != EAGAIN) {
            rearmForReport(chan);
        }
        return true;
    }
    uint32_t mask = chan->writePending == 1 ? MASK_READ_WRITE : MASK_READ;
    TRACE(" aio_multiIO3: setting up epoll for events: %X \n", mask);
    return addRegistration(chan, mask) == 0;
}

/* Stores a write in the channel's write slot; a write always wants EPOLLOUT in the registration,
 * and the MOD or ADD that says so also reports a descriptor that is ready already. */
static bool queueWrite(const Submission* s, struct iovec* vec) {
    EpollEvent* chan = s->chan;
    free(chan->pwritevec);
    chan->writePending = 1;
    chan->writeCallId = s->iocb->callId;
    chan->pwritevec = vec;
    chan->writePosition = s->position;
    chan->writeveccount = s->count;
    TRACE("aio_multiIO3:  Requesting async write on fd %d \n", chan->fd);
    int rc = chan->registered == 1 ? changeRegistration(chan, EPOLL_CTL_MOD, MASK_READ_WRITE)
                                   : addRegistration(chan, MASK_READ_WRITE);
    return rc == 0;
}

/* Moves a request whose attempt failed with err into the channel, in a heap array of its own
 * (heapVec, or a new one when the attempt used the stack array). */
static SubmitOutcome queueRequest(const Submission* s, struct iovec* heapVec, int err) {
    struct iovec* vec = heapVec != nullptr ? heapVec : allocateIovecs(s->count);
    if (vec == nullptr) {
        return SUBMIT_NO_IOVECS;
    }
    if (s->useJITBuffer != 0) {
        fillJitIovecs(vec, s->iocb, s->count);
        TRACE(" aio_multiIO3: useJITBuffer true count = %d \n", s->count);
    } else {
        fillIovecs(vec, s->iocb, s->count);
    }
    bool queued = s->reading ? queueRead(s, vec, err) : queueWrite(s, vec);
    if (!queued) {
        failRegistration(s);
        return SUBMIT_NOT_REGISTERED;
    }
    return SUBMIT_QUEUED;
}

static void traceAttempt(const Submission* s, struct iovec* vec) {
    if (s->reading) {
        TRACE(" aio_multiIO3: read for fd %i\n", s->chan->fd);
        TRACE(" aio_multiIO3: readveccount = %d preadvec->iov_base %lx  \n", s->count,
              TRACE_ADDRESS(s->count > 0 ? vec[0].iov_base : nullptr));
    } else {
        TRACE(" aio_multiIO3: writev for fd %i\n", s->chan->fd);
        TRACE(" aio_multiIO3: writev fd %i pwritevec %p writeveccount %i \n", s->chan->fd, (void*)vec,
              (int)s->chan->writeveccount);
    }
}

static void traceResult(const EpollEvent* chan, ssize_t n, int err) {
    TRACE(", return(%d) for fd %d \n", (int)n, chan->fd);
    if (n == 0) {
        TRACE("O byte read/write on fd %d \n", chan->fd);
    } else if (n < 0) {
        TRACE(", errno = (%d)\n", err);
    }
}

/* Whether a failed attempt is queued rather than settled. A negative count, which the vectored call
 * refused, has no array to queue. */
static bool shouldQueue(const Submission* s, int err) {
    return s->count >= 0 && (s->forceQueue != 0 || (err == EAGAIN && s->waitAllowed != 0));
}

/* The outcome of an attempt that is not queued. A failure is reported only where the host waits for
 * one, or where the descriptor is known to be broken. */
static void settleAttempt(const Submission* s, ssize_t n, int err) {
    if (n > 0) {
        setOutcome(s->iocb, 0, n);
    } else if (n == 0) {
        setOutcome(s->iocb, ERROR_NOTHING_MOVED, 0);
    } else {
        bool report = s->waitAllowed != 0 || (s->chan->lastEvents & MASK_BROKEN) != 0;
        setOutcome(s->iocb, report ? err : 0, 0);
    }
}

/* Tries the request at once and settles or queues it. Channel's mutex held. */
static SubmitOutcome submit(const Submission* s) {
    EpollEvent* chan = s->chan;
    TRACE(" aio_multiIO3: piocb = %p, fd %i, call id = %X \n", (void*)s->iocb, chan->fd, (unsigned)s->iocb->callId);
    struct iovec stackVec[STACK_IOVECS];
    struct iovec* heapVec = s->count > STACK_IOVECS ? allocateIovecs(s->count) : nullptr;
    if (s->count > STACK_IOVECS && heapVec == nullptr) {
        return SUBMIT_NO_IOVECS;
    }
    struct iovec* vec = heapVec != nullptr ? heapVec : stackVec;
    fillIovecs(vec, s->iocb, s->count);
    chan->unrequested &= (uint16_t)~(s->reading ? UNREQUESTED_READ : UNREQUESTED_WRITE);
    TRACE(" aio_multiIO3: unrequested %X for fd %i \n", chan->unrequested, chan->fd);
    traceAttempt(s, vec);
    ssize_t n = transfer(chan->fd, vec, s->count, s->reading);
    int err = errno;
    traceResult(chan, n, err);
    if (n < 0 && shouldQueue(s, err)) {
        return queueRequest(s, heapVec, err);
    }
    settleAttempt(s, n, err);
    free(heapVec);
    return SUBMIT_SETTLED;
}

/* Throws what the host must learn of a submission that neither settled nor queued. */
static void raiseSubmitFailure(JNIEnv* env, SubmitOutcome outcome, bool reading) {
    if (outcome == SUBMIT_NO_IOVECS) {
        raiseException(env, "aio_multiIO3", "Unable to obtain iovec array", ERROR_INTERNAL);
    } else if (outcome == SUBMIT_NOT_REGISTERED) {
        raiseException(env, "aio_multiIO3",
                       reading ? "Unable to add fd for Reads to epoll file set" : "Unable to add fd to epoll file set",
                       ERROR_INTERNAL);
    } else if (outcome == SUBMIT_NOT_LIVE) {
        raiseException(env, "aio_multiIO3", "Request on a disposed channel", ERROR_INTERNAL);
    } else if (outcome == SUBMIT_SLOT_TAKEN) {
        raiseException(env, "aio_multiIO3",
                       reading ? "Read already queued on this channel" : "Write already queued on this channel",
                       ERROR_INTERNAL);
    }
}

/* One slot per direction: a request finding its direction's slot taken is refused before its
 * attempt, which would otherwise run ahead of the queued one. */
static SubmitOutcome admitAndSubmit(const Submission* s) {
    if (s->chan->magic != CHANNEL_LIVE) {
        return SUBMIT_NOT_LIVE;
    }
    int16_t pending = s->reading ? s->chan->readPending : s->chan->writePending;
    return pending == 1 ? SUBMIT_SLOT_TAKEN : submit(s);
}

JNIEXPORT jboolean JNICALL Java_com_velmora_tandel_quenna_io_async_AsyncLibrary_aio_1multiIO3(
    JNIEnv* env, jclass, jlong piocb, jlong position, jint count, jboolean isRead, jboolean forceQueue,
    jlong waitAllowed, jboolean useJITBuffer) {
    TRACE_TEXT(">aio_multiIO3\n");
    IOCB* iocb = toIOCB(piocb);
    if (iocb == nullptr) {
        raiseException(env, "aio_multiIO3", "IOCB address is 0", ERROR_INTERNAL);
        return JNI_FALSE;
    }
    EpollEvent* chan = toChannel(iocb->pIOChan);
    if (chan == nullptr) {
        raiseException(env, "aio_multiIO3", "IOCB names no channel (pIOChan is 0)", ERROR_INTERNAL);
        return JNI_FALSE;
    }
    const Submission s = {chan, iocb, count, isRead == 1, position, forceQueue, waitAllowed, useJITBuffer};
    pthread_mutex_lock(&chan->mutex);
    SubmitOutcome outcome = admitAndSubmit(&s);
    if (outcome == SUBMIT_NOT_REGISTERED) {
        /* A refused registration is thrown while the channel is still locked. */
        raiseSubmitFailure(env, outcome, s.reading);
    }
    pthread_mutex_unlock(&chan->mutex);
    if (outcome == SUBMIT_SETTLED || outcome == SUBMIT_QUEUED) {
        TRACE_TEXT("<aio_multiIO3\n");
    } else if (outcome != SUBMIT_NOT_REGISTERED) {
        raiseSubmitFailure(env, outcome, s.reading);
    }
    return outcome == SUBMIT_QUEUED ? JNI_TRUE : JNI_FALSE;
}
