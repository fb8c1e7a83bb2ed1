/*
 * Channels: a record per descriptor, attached to a port by aio_prepare2 and retired by aio_dispose,
 * which takes the descriptor out of the epoll set before the record goes back to the port's free
 * list (trimmed first), marked disposed, so that an event still in flight finds the marker.
 *
 * Rules: once attached, a record's fields are read and changed under its mutex; disposal takes the
 * channel's mutex and, only after releasing it, the port's.
 */
#include "asyncio.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/epoll.h>

#include "com_velmora_tandel_quenna_io_async_AsyncLibrary.h"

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
