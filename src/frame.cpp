/*
 * asyncio: completion-port semantics for a Java host on Linux epoll.
 *
 * Sections follow the subsystems: trace log macros, library frame, ports and the free list,
 * reclamation of retired channels, channels, submission, harvesting, cancellation.
 */
#include "asyncio.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include "com_velmora_tandel_quenna_io_async_AsyncLibrary.h"

/* ---- Trace log ---------------------------------------------------------------------------- */

#ifdef ASYNCIO_TRACE
FILE* fp = nullptr;

/* Every line is one write, flushed at once, so a crash loses nothing that was traced; a line
 * never changes errno, which the code around it may be about to read. */
#define TRACE_TEXT(text)                           \
    do {                                           \
        if (fp) {                                  \
            int savedErrno = errno;                \
            fwrite(text, 1, sizeof(text) - 1, fp); \
            fflush(fp);                            \
            errno = savedErrno;                    \
        }                                          \
    } while (0)
#define TRACE(...)                    \
    do {                              \
        if (fp) {                     \
            int savedErrno = errno;   \
            fprintf(fp, __VA_ARGS__); \
            fflush(fp);               \
            errno = savedErrno;       \
        }                             \
    } while (0)
/* The formats print addresses through %lX/%lx; this keeps them whole on 64-bit. */
#define TRACE_ADDRESS(p) ((unsigned long)(uintptr_t)(p))
#else
/* The release build compiles no trace: the arguments stay in an unevaluated operand, so they count
 * as used but emit neither code nor text. */
static inline int traceDiscarded(const char*, ...) {
    return 0;
}
#define TRACE_TEXT(text) ((void)sizeof(text))
#define TRACE(...) ((void)sizeof(traceDiscarded(__VA_ARGS__)))
#define TRACE_ADDRESS(p) (p)
#endif

/* ---- Library frame ------------------------------------------------------------------------ */

static int16_t inited = 0;
static jclass exceptionClazz = nullptr;
static jmethodID exceptionCtor = nullptr;
static int epoll_fd = 0;
static const int CAP_JIT_BUFFERS = 4;
static const int CAP_BATCH_IO = 8;

static const char EXCEPTION_CTOR_SIGNATURE[] = "(Ljava/lang/String;Ljava/lang/String;I)V";

static void throwPlainThrowable(JNIEnv* env, const char* message) {
    jclass throwable = env->FindClass("java/lang/Throwable");
    if (throwable == nullptr) {
        TRACE_TEXT("-- Cannot find java.lang.Throwable --");
        return;
    }
    jint rc = env->ThrowNew(throwable, message);
    if (rc < 0) {
        TRACE(" raiseException: Problem throwing throwable exception (rc=%d)\n", rc);
    }
}

static void throwHostException(JNIEnv* env, const char* message, int code) {
    jstring text = env->NewStringUTF(message);
    if (text == nullptr) {
        TRACE_TEXT(" raiseException: Unable to create message string\n");
        return;
    }
    jstring platform = env->NewStringUTF(code == ERROR_INTERNAL ? "AIO_INTERNAL_ERROR" : "Platform OS error");
    if (platform == nullptr) {
        /* The VM's OutOfMemoryError is pending; it is what the host sees. */
        TRACE_TEXT(" raiseException: Unable to create platform message string\n");
        return;
    }
    jobject exception = env->NewObject(exceptionClazz, exceptionCtor, text, platform, (jint)code);
    if (exception == nullptr) {
        TRACE_TEXT(" raiseException: Unable to create instance of exception class\n");
        return;
    }
    jint rc = env->Throw((jthrowable)exception);
    if (rc < 0) {
        TRACE(" raiseException: Problem throwing user exception (rc=%d)\n", rc);
    }
}

void raiseException(JNIEnv* env, const char* operation, const char* message, int code) {
    TRACE(" %s: %s(system error = %ld)\n", operation, message, (long)code);
    if (exceptionClazz == nullptr) {
        TRACE_TEXT(" raiseException: Exception before initialization");
        throwPlainThrowable(env, message);
        return;
    }
    throwHostException(env, message, code);
}

static void forgetExceptionClass(JNIEnv* env) {
    if (exceptionClazz != nullptr) {
        env->DeleteGlobalRef(exceptionClazz);
        exceptionClazz = nullptr;
    }
}

/* A library epoll instance left by an earlier initialisation is closed when a new one replaces it. */
static int replaceLibraryEpoll(void) {
    int previous = epoll_fd;
    epoll_fd = epoll_create(512);
    int err = errno;
    if (previous > 0) {
        close(previous);
    }
    return epoll_fd == -1 ? err : 0;
}

/* One stream at a time: the one an earlier initialisation opened is closed, not leaked. */
static void openTraceLog(void) {
#ifdef ASYNCIO_TRACE
    if (fp != nullptr) {
        fclose(fp);
    }
    fp = fopen("traceaio.txt", "a+");
#endif
}

/* Records the host's class and its constructor; false when a Throwable is left pending instead. */
static bool recordExceptionClass(JNIEnv* env, jclass hostClass, jclass throwable) {
    forgetExceptionClass(env);
    exceptionClazz = (jclass)env->NewGlobalRef(hostClass);
    if (exceptionClazz == nullptr) {
        TRACE_TEXT(" aio_init: -- ran out of system memory --");
        if (!env->ExceptionCheck()) {
            env->ThrowNew(throwable, "Unable to create a global reference to the exception class");
        }
        return false;
    }
    exceptionCtor = env->GetMethodID(exceptionClazz, "<init>", EXCEPTION_CTOR_SIGNATURE);
    if (exceptionCtor == nullptr) {
        /* Later failures fall back to java.lang.Throwable rather than a class we cannot build. */
        env->ExceptionClear();
        forgetExceptionClass(env);
        env->ThrowNew(throwable, "Cannot find (Ljava/lang/String;Ljava/lang/String;I)V constructor on exception class");
        return false;
    }
    return true;
}

JNIEXPORT jint JNICALL Java_com_velmora_tandel_quenna_io_async_AsyncLibrary_aio_1init(
    JNIEnv* env, jclass, jint, jclass hostClass) {
    const jint capabilities = CAP_JIT_BUFFERS | CAP_BATCH_IO;
    openTraceLog();
    TRACE_TEXT(">aio_init\n");
    if (inited != 0) {
        raiseException(env, "aio_init", "Library already initialized!", ERROR_INTERNAL);
        return capabilities;
    }
    jclass throwable = env->FindClass("java/lang/Throwable");
    if (throwable == nullptr) {
        TRACE_TEXT(" aio_init: -- Cannot find java.lang.Throwable --");
        return capabilities;
    }
    if (hostClass == nullptr || !env->IsAssignableFrom(hostClass, throwable)) {
        env->ThrowNew(throwable, "Exception class is not throwable.");
        return capabilities;
    }
    if (!recordExceptionClass(env, hostClass, throwable)) {
        return capabilities;
    }
    TRACE_TEXT(" aio_init: Initialized the exception class\n");
    int err = replaceLibraryEpoll();
    if (err != 0) {
        raiseException(env, "aio_init", "Problem creating epoll file descriptor", err);
        return capabilities;
    }
    TRACE_TEXT(" aio_init: Initialized the completion port!.\n");
    inited = 1;
    TRACE_TEXT("<aio_init\n");
    return capabilities;
}

JNIEXPORT void JNICALL Java_com_velmora_tandel_quenna_io_async_AsyncLibrary_aio_1shutdown(JNIEnv* env, jclass) {
    TRACE_TEXT(">aio_shutdown\n");
    if (inited == 0) {
        raiseException(env, "aio_shutdown", "Library not initialized", ERROR_INTERNAL);
        return;
    }
    forgetExceptionClass(env);
    inited = 0;
    TRACE_TEXT("<aio_shutdown\n");
}

JNIEXPORT void JNICALL Java_com_velmora_tandel_quenna_io_async_AsyncLibrary_aio_1initIOCB(JNIEnv*, jclass) {
}

JNIEXPORT void JNICALL Java_com_velmora_tandel_quenna_io_async_AsyncLibrary_aio_1termIOCB(JNIEnv*, jclass) {
}

JNIEXPORT jint JNICALL Java_com_velmora_tandel_quenna_io_async_AsyncLibrary_aio_1getErrorString(
    JNIEnv* env, jclass, jint errorNumber, jbyteArray buffer) {
    if (buffer == nullptr) {
        raiseException(env, "aio_getErrorString", "Null byte array for the error text", ERROR_INTERNAL);
        return 0;
    }
    const char* text = strerror(errorNumber);
    if (text == nullptr) {
        return 0;
    }
    jint length = (jint)strnlen(text, 256);
    TRACE("getErrorString msgLen = %d\n", length);
    env->SetByteArrayRegion(buffer, 0, length, (const jbyte*)text);
    return length;
}

/* Tests whether the library is initialised, throwing "Library not initialized" when it is not. */
static bool requireInitialised(JNIEnv* env, const char* operation) {
    if (inited != 0) {
        return true;
    }
    raiseException(env, operation, "Library not initialized", ERROR_INTERNAL);
    return false;
}

/* ---- Ports and the free list -------------------------------------------------------------- */

static epollType* toPort(jlong handle) {
    return (epollType*)handleToPtr(handle);
}

static EpollEvent* toChannel(jlong handle) {
    return (EpollEvent*)handleToPtr(handle);
}

static IOCB* toIOCB(jlong address) {
    return (IOCB*)handleToPtr(address);
}

static void freeChannelRecord(EpollEvent* chan) {
    pthread_mutex_destroy(&chan->mutex);
    free(chan);
}

/* Frees a chain of records linked through pNext. */
static void freeChannelRecords(EpollEvent* chain) {
    while (chain != nullptr) {
        EpollEvent* next = chain->pNext;
        freeChannelRecord(chain);
        chain = next;
    }
}

/* Frees a side's iovec array; the pointer may be null while the count is still positive. */
static void releaseIovecs(struct iovec** vec, int64_t* count) {
    if (*count > 0) {
        free(*vec);
        *vec = nullptr;
        *count = 0;
    }
}

/* Frees the records stranded by a refused removal from the epoll set, with the arrays they kept. */
static void freeStrandedRecords(EpollEvent* chain) {
    for (EpollEvent* chan = chain; chan != nullptr; chan = chan->pNext) {
        releaseIovecs(&chan->preadvec, &chan->readveccount);
        releaseIovecs(&chan->pwritevec, &chan->writeveccount);
    }
    freeChannelRecords(chain);
}

/* A disposed record whose descriptor epoll refused to remove may still be named by an event, so it is
 * never put on the free list; it waits here until the port's epoll instance is closed. */
static void strandRecord(epollType* port, EpollEvent* chan) {
    pthread_mutex_lock(&port->mutex);
    chan->pNext = port->pStranded;
    port->pStranded = chan;
    pthread_mutex_unlock(&port->mutex);
}

EpollEvent* getEvent(epollType* port) {
    pthread_mutex_lock(&port->mutex);
    EpollEvent* chan = port->pHead;
    if (chan != nullptr) {
        port->pHead = chan->pNext;
        if (port->pHead == nullptr) {
            port->pTail = nullptr;
        }
        chan->pNext = nullptr;
        port->listed--;
    }
    pthread_mutex_unlock(&port->mutex);
    return chan;
}

void putEvent(EpollEvent* chan, epollType* port) {
    pthread_mutex_lock(&port->mutex);
    /* A record with a successor is listed already; so is the tail, whose pNext is null. */
    if (chan->pNext == nullptr && chan != port->pTail) {
        if (port->pTail != nullptr) {
            port->pTail->pNext = chan;
            port->pTail = chan;
        } else {
            port->pHead = chan;
            port->pTail = chan;
        }
        port->pTail->pNext = nullptr;
        port->listed++;
    }
    pthread_mutex_unlock(&port->mutex);
}

void removeEvent(EpollEvent* chan, epollType* port) {
    pthread_mutex_lock(&port->mutex);
    EpollEvent* previous = nullptr;
    EpollEvent* current = port->pHead;
    while (current != nullptr && current != chan) {
        previous = current;
        current = current->pNext;
    }
    if (current != nullptr) {
        if (previous == nullptr) {
            port->pHead = chan->pNext;
            if (port->pHead == nullptr) {
                port->pTail = nullptr;
            }
        } else if (chan == port->pTail) {
            port->pTail = previous;
            previous->pNext = nullptr;
        } else {
            previous->pNext = chan->pNext;
        }
        chan->pNext = nullptr;
        port->listed--;
    }
    pthread_mutex_unlock(&port->mutex);
}

JNIEXPORT jlong JNICALL Java_com_velmora_tandel_quenna_io_async_AsyncLibrary_aio_1newCompletionPort(
    JNIEnv* env, jclass) {
    TRACE_TEXT(">aio_newCompletionPort\n");
    if (!requireInitialised(env, "aio_newCompletionPort")) {
        TRACE_TEXT("<aio_newCompletionPort\n");
        return 0;
    }
    int fd = epoll_create(512);
    if (fd == -1) {
        raiseException(env, "newCompletionPort", "Problem creating epoll file descriptor", errno);
        return 0;
    }
    epollType* port = (epollType*)malloc(sizeof(epollType));
    if (port == nullptr) {
        close(fd);
        raiseException(env, "aio_newCompletionPort", "Unable to obtain epollType", ERROR_INTERNAL);
        return 0;
    }
    memset(port, 0, sizeof(epollType));
    port->epollFd = fd;
    pthread_mutex_init(&port->mutex, nullptr);
    TRACE(" aio_newCompletionPort1: epoll_fd = %d\n", port->epollFd);
    TRACE_TEXT("<aio_newCompletionPort\n");
    return ptrToHandle(port);
}

/* ---- Reclamation of retired channels -----------------------------------------------------
 *
 * epoll_wait can hand a harvest the address of a channel that another thread retires, and whose
 * record a trim then frees, before the harvest locks it. So each harvest announces itself on its
 * port before epoll_wait and leaves after its last event, and a trim defers its records, tagged
 * with the port's epoch, until no harvest that could hold them is left. A harvest that announced
 * after the trim cannot see them: the trimmed records were removed from the epoll set before they
 * were retired, so its wait cannot return them.
 *
 * Announcing and leaving take no lock: a harvest counts itself in the counter of its epoch's
 * parity, and the epoch moves on (under the mutex) only while no harvest of the epoch before the
 * current one is left. Once the epoch is two past a record's tag, every harvest that announced up
 * to the trim has left, and the record is freed. A harvest that leaves while records are deferred
 * frees what has become free-able; the trim itself frees at once what no harvest can hold.
 *
 * A harvest that waits without an event holds no record address, so between wait slices that
 * returned nothing it renews its announcement: records trimmed meanwhile are then freed within a
 * slice, not only when a wait of unbounded time-out ends.
 *
 * A close asks whether any harvest may still touch the port. The per-parity counts cannot say: a
 * renewal moves its harvest from one to the other, and leaving reclaims after its decrement. So
 * each harvest also counts itself in one total, from its announcement until after its last touch
 * of the port; the close reads that total in one load. (A harvest that has not announced yet when
 * the close runs is the host's use of a closed port, which no check can catch.)
 *
 * Two pairs of these atomics must be sequentially consistent, since each is a store followed by a
 * load of another variable on both sides, and acquire and release do not keep such a store ahead
 * of such a load:
 * - entering counts itself and then reads the epoch again, while advancing stores the new epoch
 *   and then, on its next step, reads that count; with weaker order each could miss the other's
 *   store, and a record that the harvest may hold would be freed two epochs on;
 * - leaving decrements its count and then reads the number deferred, while trimming adds to the
 *   number deferred and then reads the counts; with weaker order both could miss, and the records
 *   would stay deferred with no harvest left to free them.
 * The total needs only release when a harvest leaves and acquire in the close.
 */

static uint64_t currentEpoch(epollType* port) {
    return __atomic_load_n(&port->epoch, __ATOMIC_SEQ_CST);
}

static void countHarvest(epollType* port, uint64_t epoch, int32_t delta) {
    __atomic_add_fetch(&port->harvesting[epoch & 1], delta, __ATOMIC_SEQ_CST);
}

/* Counts the harvest in the current epoch; retries when the epoch moved on while it counted, so
 * that a counted harvest never belongs to an epoch already checked empty. */
static void enterHarvest(epollType* port, HarvestMark* mark) {
    for (;;) {
        uint64_t epoch = currentEpoch(port);
        countHarvest(port, epoch, 1);
        if (currentEpoch(port) == epoch) {
            mark->epoch = epoch;
            return;
        }
        countHarvest(port, epoch, -1);
    }
}

/* Moves the epoch on by one if no harvest of the epoch before the current one is left; at most
 * twice, which is what a record trimmed in the current epoch needs. Port mutex held. */
static void advanceEpoch(epollType* port) {
    for (int step = 0; step < 2; step++) {
        uint64_t epoch = currentEpoch(port);
        if (__atomic_load_n(&port->harvesting[(epoch + 1) & 1], __ATOMIC_SEQ_CST) != 0) {
            return;
        }
        __atomic_store_n(&port->epoch, epoch + 1, __ATOMIC_SEQ_CST);
    }
}

/* Detaches the deferred records that no harvest still in progress can hold. Port mutex held. */
static EpollEvent* takeReclaimable(epollType* port) {
    advanceEpoch(port);
    uint64_t epoch = currentEpoch(port);
    EpollEvent* first = port->pDeferredHead;
    EpollEvent* last = nullptr;
    int32_t taken = 0;
    for (EpollEvent* chan = first; chan != nullptr && chan->retireEpoch + 2 <= epoch; chan = chan->pNext) {
        last = chan;
        taken++;
    }
    if (last == nullptr) {
        return nullptr;
    }
    port->pDeferredHead = last->pNext;
    if (port->pDeferredHead == nullptr) {
        port->pDeferredTail = nullptr;
    }
    last->pNext = nullptr;
    __atomic_sub_fetch(&port->deferred, taken, __ATOMIC_SEQ_CST);
    return first;
}

static EpollEvent* detachReclaimable(epollType* port) {
    if (__atomic_load_n(&port->deferred, __ATOMIC_SEQ_CST) == 0) {
        return nullptr;
    }
    pthread_mutex_lock(&port->mutex);
    EpollEvent* reclaimable = takeReclaimable(port);
    pthread_mutex_unlock(&port->mutex);
    return reclaimable;
}

/* Announces the harvest in the current epoch, then counts it in the port's total. */
static void beginHarvest(epollType* port, HarvestMark* mark) {
    enterHarvest(port, mark);
    __atomic_add_fetch(&port->harvests, 1, __ATOMIC_SEQ_CST);
}

/* Leaves the epoch and frees what has become free-able; the total goes down after the port's last
 * touch, so that a close that sees it at 0 may free the port. */
static void endHarvest(epollType* port, HarvestMark* mark) {
    countHarvest(port, mark->epoch, -1);
    EpollEvent* reclaimable = detachReclaimable(port);
    __atomic_sub_fetch(&port->harvests, 1, __ATOMIC_RELEASE);
    freeChannelRecords(reclaimable);
}

/* Announces anew, then leaves the old announcement; only between waits that returned no event.
 * Under the mutex, so that whoever inspects the port under it sees the harvest counted once; the
 * total stays as it is. */
static void renewHarvest(epollType* port, HarvestMark* mark) {
    pthread_mutex_lock(&port->mutex);
    HarvestMark old = *mark;
    enterHarvest(port, mark);
    countHarvest(port, old.epoch, -1);
    EpollEvent* reclaimable = takeReclaimable(port);
    pthread_mutex_unlock(&port->mutex);
    freeChannelRecords(reclaimable);
}

/* Detaches the TRIM_COUNT oldest records once the list holds TRIM_THRESHOLD; sets *chainTail to the
 * last of them. Port mutex held. */
static EpollEvent* detachOldest(epollType* port, EpollEvent** chainTail) {
    if (port->listed < TRIM_THRESHOLD) {
        return nullptr;
    }
    EpollEvent* chain = port->pHead;
    EpollEvent* last = chain;
    for (int k = 1; k < TRIM_COUNT; k++) {
        last = last->pNext;
    }
    port->pHead = last->pNext;
    if (port->pHead == nullptr) {
        port->pTail = nullptr;
    }
    last->pNext = nullptr;
    port->listed -= TRIM_COUNT;
    *chainTail = last;
    return chain;
}

/* Defers a chain of trimmed records, tagged with the current epoch, and detaches what no harvest
 * in progress can hold: with none in progress, the whole chain. Port mutex held. */
static EpollEvent* deferTrimmed(epollType* port, EpollEvent* chain, EpollEvent* chainTail) {
    if (chain == nullptr) {
        return nullptr;
    }
    uint64_t epoch = currentEpoch(port);
    int32_t count = 0;
    for (EpollEvent* chan = chain; chan != nullptr; chan = chan->pNext) {
        chan->retireEpoch = epoch;
        count++;
    }
    if (port->pDeferredTail != nullptr) {
        port->pDeferredTail->pNext = chain;
    } else {
        port->pDeferredHead = chain;
    }
    port->pDeferredTail = chainTail;
    __atomic_add_fetch(&port->deferred, count, __ATOMIC_SEQ_CST);
    return takeReclaimable(port);
}

/* Once the free list holds TRIM_THRESHOLD records, retires the TRIM_COUNT oldest, in one critical
 * section of the port's mutex. */
static void trimFreeList(epollType* port) {
    pthread_mutex_lock(&port->mutex);
    EpollEvent* chainTail = nullptr;
    EpollEvent* chain = detachOldest(port, &chainTail);
    EpollEvent* freeable = deferTrimmed(port, chain, chainTail);
    pthread_mutex_unlock(&port->mutex);
    freeChannelRecords(freeable);
}

JNIEXPORT void JNICALL Java_com_velmora_tandel_quenna_io_async_AsyncLibrary_aio_1closeport2(
    JNIEnv* env, jclass, jlong handle) {
    TRACE_TEXT(">aio_closeport\n");
    if (!requireInitialised(env, "aio_closeport")) {
        return;
    }
    epollType* port = toPort(handle);
    if (port == nullptr) {
        raiseException(env, "aio_closeport", "Unable to obtain epollType structure!", ERROR_INTERNAL);
        return;
    }
    if (harvestsInProgress(port) != 0) {
        raiseException(env, "aio_closeport", "Port has a harvest in progress", ERROR_INTERNAL);
        return;
    }
    /* A live channel keeps its port's address and epoll descriptor, which its next request or its
     * disposal would use once freed. */
    if (__atomic_load_n(&port->liveChannels, __ATOMIC_ACQUIRE) != 0) {
        raiseException(env, "aio_closeport", "Port has live channels attached", ERROR_INTERNAL);
        return;
    }
    close(port->epollFd);
    for (EpollEvent* chan = getEvent(port); chan != nullptr; chan = getEvent(port)) {
        freeChannelRecord(chan);
    }
    /* No harvest is in progress and the epoll instance is gone, so nothing can hold these. */
    freeChannelRecords(port->pDeferredHead);
    freeStrandedRecords(port->pStranded);
    pthread_mutex_destroy(&port->mutex);
    free(port);
    TRACE_TEXT("<aio_closeport\n");
}

/* ---- Channels ----------------------------------------------------------------------------- */

EpollEvent* getEpollEvent(void) {
    TRACE_TEXT(">getEpollEvent\n");
    EpollEvent* chan = (EpollEvent*)malloc(sizeof(EpollEvent));
    if (chan == nullptr) {
        TRACE_TEXT(" getEpollEvent: ERROR Could not allocate memory for EpollEvent structure");
        return nullptr;
    }
    chan->fd = 0;
    chan->readPending = 0;
    chan->writePending = 0;
    chan->events = 0;
    chan->lastEvents = 0;
    pthread_mutex_init(&chan->mutex, nullptr);
    chan->readCallId = 0;
    chan->preadvec = nullptr;
    chan->readPosition = 0;
    chan->writeCallId = 0;
    chan->pwritevec = nullptr;
    chan->writePosition = 0;
    chan->readveccount = 0;
    chan->writeveccount = 0;
    chan->epollFd = 0;
    chan->pPort = nullptr;
    chan->pNext = nullptr;
    chan->unrequested = 0;
    chan->registered = 0;
    chan->magic = CHANNEL_LIVE;
    chan->retireEpoch = 0;
    chan->readUsesSpareBuffer = 0;
    TRACE("<getEpollEvent: iochan=%p\n", (void*)chan);
    return chan;
}

void returnEpollEvent(EpollEvent* chan) {
    TRACE_TEXT(">returnEpollEvent\n");
    pthread_mutex_lock(&chan->mutex);
    releaseIovecs(&chan->preadvec, &chan->readveccount);
    releaseIovecs(&chan->pwritevec, &chan->writeveccount);
    pthread_mutex_unlock(&chan->mutex);
    TRACE_TEXT("<returnEpollEvent\n");
}

JNIEXPORT jlong JNICALL Java_com_velmora_tandel_quenna_io_async_AsyncLibrary_aio_1prepare2(
    JNIEnv* env, jclass, jlong fd, jlong portHandle) {
    TRACE_TEXT(">aio_prepare2\n");
    if (!requireInitialised(env, "aio_prepare2")) {
        return 0;
    }
    epollType* port = toPort(portHandle);
    if (port != nullptr) {
        TRACE(" aio_prepare2:  epoll_fd = %d \n", port->epollFd);
    }
    EpollEvent* chan = getEpollEvent();
    if (chan == nullptr) {
        raiseException(env, "aio_prepare2", "Unable to obtain epoll_event structure!", ERROR_INTERNAL);
        return 0;
    }
    if (port == nullptr) {
        freeChannelRecord(chan);
        raiseException(env, "aio_prepare2", "Unable to obtain epollType structure!", ERROR_INTERNAL);
        return 0;
    }
    chan->fd = (int32_t)fd;
    /* Exactly O_NONBLOCK: other status flags such as O_APPEND are cleared on purpose. */
    fcntl(chan->fd, F_SETFL, O_NONBLOCK);
    chan->epollFd = port->epollFd;
    chan->pPort = port;
    __atomic_add_fetch(&port->liveChannels, 1, __ATOMIC_RELAXED);
    TRACE(" aio_preprare2: Added fd %d to the epoll fd = %ld \n", chan->fd, (long)chan->epollFd);
    TRACE_TEXT("<aio_prepare2\n");
    return ptrToHandle(chan);
}

/* A disposal's last touch of its port: from here on the port may be closed. */
static void releaseFromPort(epollType* port) {
    __atomic_sub_fetch(&port->liveChannels, 1, __ATOMIC_RELEASE);
}

/* Marks a live channel disposed; throws and returns false for any other marker. */
static bool markDisposed(JNIEnv* env, EpollEvent* chan) {
    pthread_mutex_lock(&chan->mutex);
    if (chan->magic != CHANNEL_LIVE) {
        const char* message = chan->magic == CHANNEL_DISPOSED ? "Double Dispose" : "Nuked Memory!!!";
        raiseException(env, "aio_dispose", message, ERROR_INTERNAL);
        pthread_mutex_unlock(&chan->mutex);
        return false;
    }
    chan->magic = CHANNEL_DISPOSED;
    pthread_mutex_unlock(&chan->mutex);
    return true;
}

JNIEXPORT void JNICALL Java_com_velmora_tandel_quenna_io_async_AsyncLibrary_aio_1dispose(
    JNIEnv* env, jclass, jlong handle) {
    TRACE_TEXT(">aio_dispose\n");
    if (!requireInitialised(env, "aio_dispose")) {
        return;
    }
    EpollEvent* chan = toChannel(handle);
    if (chan == nullptr) {
        raiseException(env, "aio_dispose", "Unable to obtain epoll_event structure!", ERROR_INTERNAL);
        return;
    }
    if (!markDisposed(env, chan)) {
        return;
    }
    epollType* port = chan->pPort;
    if (chan->registered == 1) {
        struct epoll_event ignored = {};
        if (epoll_ctl(chan->epollFd, EPOLL_CTL_DEL, chan->fd, &ignored) == -1) {
            strandRecord(port, chan);
            releaseFromPort(port);
            raiseException(env, "aio_dispose", "Unable to remove fd from epoll file set", ERROR_INTERNAL);
            return;
        }
    }
    TRACE(" aio_dispose: Removed fd %i from epoll fd %i \n", chan->fd, chan->epollFd);
    returnEpollEvent(chan);
    trimFreeList(port);
    putEvent(chan, port);
    releaseFromPort(port);
    TRACE_TEXT("<aio_dispose\n");
}

/* ---- Submission --------------------------------------------------------------------------- */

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
static ssize_t transfer(int fd, struct iovec* vec, int64_t count, bool reading) {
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

static void setOutcome(IOCB* iocb, int64_t errorCode, int64_t bytes) {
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

static int changeRegistration(EpollEvent* chan, int op, uint32_t mask) {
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

/* ---- Harvesting --------------------------------------------------------------------------- */

static int64_t monotonicNs(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

/* The host's wait, as slices of at most HARVEST_SLICE_MS; a signal starts the whole time-out again. */
struct HarvestWait {
    jint timeout;
    int64_t deadlineNs;
};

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

/* What one event yielded. */
enum EventOutcome { EVENT_NO_COMPLETION, EVENT_HANGUP_COMPLETION, EVENT_TRANSFER_COMPLETION };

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

/* The part of a harvested transfer that depends on its direction. */
struct HarvestSide {
    struct iovec** pvec;
    int64_t* count;
    int16_t* pending;
    int64_t callId;
};

static HarvestSide sideOf(EpollEvent* chan, bool reading) {
    if (reading) {
        return HarvestSide{&chan->preadvec, &chan->readveccount, &chan->readPending, chan->readCallId};
    }
    return HarvestSide{&chan->pwritevec, &chan->writeveccount, &chan->writePending, chan->writeCallId};
}

/* A completion record's spare buffer lent to a just-in-time read, and the length the read queued. */
struct SpareLoan {
    bool lent;
    size_t queuedLength;
};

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

/* ---- Cancellation ------------------------------------------------------------------------- */

/* Takes a queued request off its side; the call id and count stay for later comparisons. */
static void withdraw(int16_t* pending, struct iovec** vec) {
    *pending = 0;
    free(*vec);
    *vec = nullptr;
}

JNIEXPORT jint JNICALL Java_com_velmora_tandel_quenna_io_async_AsyncLibrary_aio_1cancel2(
    JNIEnv*, jclass, jlong handle, jlong callId) {
    TRACE_TEXT(">aio_1cancel2\n");
    EpollEvent* chan = toChannel(handle);
    TRACE(">aio_1cancel2 pIOChan = %p\n", (void*)chan);
    if (chan == nullptr) {
        /* No channel has the handle 0, so no request of one can be withdrawn. */
        TRACE_TEXT("<aio_1cancel2\n");
        return 1;
    }
    jint result = 1;
    pthread_mutex_lock(&chan->mutex);
    /* The read side is matched on its call id alone: such an id never reaches the write side. */
    if (callId == chan->readCallId) {
        if (chan->readPending == 1) {
            if (chan->preadvec != nullptr) {
                TRACE(">aio_1cancel2 pIOChan->readvecount = %d\n", (int)chan->readveccount);
            }
            TRACE(">aio_1cancel2: Cancelling a read for fd %d preadvec = %p\n", chan->fd, (void*)chan->preadvec);
            withdraw(&chan->readPending, &chan->preadvec);
            result = 0;
        }
    } else if (callId == chan->writeCallId && chan->writePending == 1) {
        TRACE(">aio_1cancel2: Cancelling a write for fd %d\n", chan->fd);
        withdraw(&chan->writePending, &chan->pwritevec);
        result = 0;
    }
    pthread_mutex_unlock(&chan->mutex);
    TRACE_TEXT("<aio_1cancel2\n");
    return result;
}
