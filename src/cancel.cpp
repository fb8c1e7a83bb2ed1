/*
 * Cancellation: aio_cancel2 withdraws a queued read or write by its call id. It does so under the
 * channel's mutex, under which the harvest runs only what is still pending, so a withdrawn request
 * never completes.
 */
#include "asyncio.h"

#include <stdlib.h>

#include "com_velmora_tandel_quenna_io_async_AsyncLibrary.h"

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
