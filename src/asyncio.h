/*
 * Private declarations of the asyncio library: what crosses its files. The records its subsystems
 * share with each other and with the host, the handle conversions and the trace macros, then, file
 * by file, the functions that other subsystems call, each group naming its callers. Whatever a file
 * uses alone stays in it. The functions declared with ASYNCIO_EXPORT are exported for the native
 * tests; the rest are hidden by the build's default visibility.
 */
#ifndef ASYNCIO_H
#define ASYNCIO_H

#include <errno.h>
#include <jni.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <sys/uio.h>

#define ASYNCIO_EXPORT __attribute__((visibility("default")))

/* Liveness marker of a channel record. */
#define CHANNEL_LIVE 0xABADFEEDu
#define CHANNEL_DISPOSED 0xDEADBEEFu

/* Registrations are edge-triggered; EPOLLOUT is in the mask only while a write is wanted. */
#define MASK_READ 0x80000001u
#define MASK_READ_WRITE 0x80000005u
#define MASK_BROKEN 0x18u

/* Bits of EpollEvent.unrequested. */
#define UNREQUESTED_READ 1
#define UNREQUESTED_WRITE 2

/* errorCode of a transfer that moved nothing, or of a hang-up while a request was queued. */
#define ERROR_NOTHING_MOVED 107
/* Code of the library's own failures. */
#define ERROR_INTERNAL (-99)

/* Most iovecs one readv/writev accepts. */
#define MAX_BATCH 1024
/* Requests up to this many buffers use an iovec array on the stack. */
#define STACK_IOVECS 10
/* Capacity of one harvesting call. */
#define MAX_HARVEST 32
/* Longest single epoll_wait of a harvest; between empty slices it renews its reclamation ticket. */
#define HARVEST_SLICE_MS 200
/* The free list is trimmed by TRIM_COUNT records once it holds TRIM_THRESHOLD. */
#define TRIM_THRESHOLD 64
#define TRIM_COUNT 32

struct epollType;

/* One channel: a descriptor attached to a port, with at most one queued read and one queued write. */
struct EpollEvent {
    int32_t fd;
    int16_t readPending;
    int16_t writePending;
    uint32_t events;
    uint32_t lastEvents;
    pthread_mutex_t mutex;
    int64_t readCallId;
    struct iovec* preadvec;
    int64_t readPosition;
    int64_t writeCallId;
    struct iovec* pwritevec;
    int64_t writePosition;
    int64_t readveccount;
    int64_t writeveccount;
    int32_t epollFd;
    epollType* pPort;
    EpollEvent* pNext;
    uint16_t unrequested;
    int16_t registered;
    uint32_t magic;
    /* The port's reclamation epoch when the record was trimmed (see reclaim.cpp). */
    uint64_t retireEpoch;
    /* 1 while the queued read was asked for with useJITBuffer: it takes the completion record's spare
     * buffer. A null first address alone says nothing: a host may pass one by mistake. */
    int16_t readUsesSpareBuffer;
};

/* A harvest in progress on a port, announced before its epoll_wait: the epoch it announced in. */
struct HarvestMark {
    uint64_t epoch;
};

/* A completion port: one epoll instance and the FIFO free list of retired channels. */
struct epollType {
    int32_t epollFd;
    pthread_mutex_t mutex;
    EpollEvent* pHead;
    EpollEvent* pTail;
    /* Records on the free list, kept by getEvent, putEvent and removeEvent. */
    int32_t listed;
    /* Reclamation. Atomic, read and changed without the mutex: the epoch, the harvests in progress
     * by the parity of the epoch they announced in, and the number of deferred records. Guarded by
     * mutex: the trimmed records that a harvest in progress may still hold; only a holder of the
     * mutex moves the epoch on. */
    uint64_t epoch;
    int32_t harvesting[2];
    int32_t deferred;
    /* Atomic: harvests from their announcement until after their last touch of the port, whatever
     * their epoch; what aio_closeport2 tests. */
    int32_t harvests;
    /* Atomic: channels attached by aio_prepare2 and not yet disposed. */
    int32_t liveChannels;
    EpollEvent* pDeferredHead;
    EpollEvent* pDeferredTail;
    /* Disposed records whose descriptor epoll refused to remove, freed when the port closes. */
    EpollEvent* pStranded;
};

/* One buffer descriptor of an IOCB. */
struct IOCBBuffer {
    int64_t address;
    int64_t length;
};

/* The host's control block in native memory: a request, or a completion record. */
struct IOCB {
    int64_t pIOChan;
    int64_t callId;
    int64_t errorCode;
    int64_t bytes;
    int64_t jitBufferUsed;
    int64_t completed;
    IOCBBuffer buffers[];
};

static_assert(sizeof(int64_t) == 8, "IOCB fields are 64-bit");
static_assert(offsetof(IOCB, pIOChan) == 0, "IOCB layout");
static_assert(offsetof(IOCB, callId) == 8, "IOCB layout");
static_assert(offsetof(IOCB, errorCode) == 16, "IOCB layout");
static_assert(offsetof(IOCB, bytes) == 24, "IOCB layout");
static_assert(offsetof(IOCB, jitBufferUsed) == 32, "IOCB layout");
static_assert(offsetof(IOCB, completed) == 40, "IOCB layout");
static_assert(offsetof(IOCB, buffers[0].address) == 48, "IOCB layout");
static_assert(offsetof(IOCB, buffers[0].length) == 56, "IOCB layout");
static_assert(offsetof(IOCB, buffers[1].address) == 48 + 16, "IOCB layout");
static_assert(offsetof(IOCB, buffers[1].length) == 56 + 16, "IOCB layout");
static_assert(sizeof(IOCBBuffer) == 16, "IOCB layout");

/*
 * Handles and IOCB addresses: a pointer as a signed pointer-sized integer widened to 64 bits, and
 * back at full pointer width. On a 32-bit build this is sign extension and the low 32 bits.
 */
static inline jlong ptrToHandle(const void* p) {
    return (jlong)(intptr_t)p;
}

static inline void* handleToPtr(jlong handle) {
    return (void*)(intptr_t)handle;
}

static inline epollType* toPort(jlong handle) {
    return (epollType*)handleToPtr(handle);
}

static inline EpollEvent* toChannel(jlong handle) {
    return (EpollEvent*)handleToPtr(handle);
}

static inline IOCB* toIOCB(jlong address) {
    return (IOCB*)handleToPtr(address);
}

/* Harvests announced on the port that may still touch it: one load, so it is exact at its moment.
 * Two loads of the per-parity counts are not: a renewal between them moves a harvest from the
 * parity not yet read to the one already read. */
static inline int32_t harvestsInProgress(epollType* port) {
    return __atomic_load_n(&port->harvests, __ATOMIC_ACQUIRE);
}

/* ---- trace.cpp: the trace log, opened by aio_init; the macros are for every file ---------- */

#ifdef ASYNCIO_TRACE
extern "C" {
ASYNCIO_EXPORT extern FILE* fp;
}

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

void openTraceLog(void);

/* ---- frame.cpp: the library frame; used by ports, channels, submit, harvest --------------- */

extern "C" {
ASYNCIO_EXPORT void raiseException(JNIEnv* env, const char* operation, const char* message, int code);
}
bool requireInitialised(JNIEnv* env, const char* operation);

/* ---- ports.cpp: free list, freeing records; used by channels, reclaim, submit, harvest ---- */

extern "C" {
ASYNCIO_EXPORT EpollEvent* getEvent(epollType* port);
ASYNCIO_EXPORT void putEvent(EpollEvent* chan, epollType* port);
ASYNCIO_EXPORT void removeEvent(EpollEvent* chan, epollType* port);
}
void freeChannelRecord(EpollEvent* chan);
void freeChannelRecords(EpollEvent* chain);
void releaseIovecs(struct iovec** vec, int64_t* count);
void strandRecord(epollType* port, EpollEvent* chan);

/* ---- reclaim.cpp: reclamation of retired channels; used by harvest and channels ----------- */

void beginHarvest(epollType* port, HarvestMark* mark);
void endHarvest(epollType* port, HarvestMark* mark);
void renewHarvest(epollType* port, HarvestMark* mark);
void trimFreeList(epollType* port);

/* ---- channels.cpp: channel records; exported for the native tests alone ------------------- */

extern "C" {
ASYNCIO_EXPORT EpollEvent* getEpollEvent(void);
ASYNCIO_EXPORT void returnEpollEvent(EpollEvent* chan);
}

/* ---- submit.cpp: transfers, registration changes, IOCB outcomes; used by harvest ---------- */

extern "C" {
ASYNCIO_EXPORT ssize_t batchIO(int fd, struct iovec* iov, int count, int16_t isRead);
}
ssize_t transfer(int fd, struct iovec* vec, int64_t count, bool reading);
int changeRegistration(EpollEvent* chan, int op, uint32_t mask);
void setOutcome(IOCB* iocb, int64_t errorCode, int64_t bytes);

/* harvest.cpp and cancel.cpp serve the host alone: nothing of theirs is called from another file. */

#endif
