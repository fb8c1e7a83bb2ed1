/*
 * Completion ports: an epoll instance, a mutex and the FIFO free list of retired channel records
 * (getEvent, putEvent, removeEvent), plus the records stranded by a refused removal from the epoll
 * set. Opening and closing a port, and freeing records of every kind, live here.
 *
 * Rules: each list operation takes and releases the port's mutex itself; its caller holds no other
 * mutex, a channel's included, so no thread ever holds two. A port is closed only once no harvest
 * is in progress on it and no live channel is attached to it.
 */
#include "asyncio.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "com_velmora_tandel_quenna_io_async_AsyncLibrary.h"

void freeChannelRecord(EpollEvent* chan) {
    pthread_mutex_destroy(&chan->mutex);
    free(chan);
}

/* Frees a chain of records linked through pNext. */
void freeChannelRecords(EpollEvent* chain) {
    while (chain != nullptr) {
        EpollEvent* next = chain->pNext;
        freeChannelRecord(chain);
        chain = next;
    }
}

/* Frees a side's iovec array; the pointer may be null while the count is still positive. */
void releaseIovecs(struct iovec** vec, int64_t* count) {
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
void strandRecord(epollType* port, EpollEvent* chan) {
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
