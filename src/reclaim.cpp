/*
 * Reclamation of retired channels.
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
 *
 * Rules: a harvest calls beginHarvest before its first epoll_wait, renewHarvest only between waits
 * that returned no event, and endHarvest after its last touch of an event's record, holding no
 * mutex at any of them. trimFreeList runs with no mutex held; it takes the port's.
 */
#include "asyncio.h"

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
void beginHarvest(epollType* port, HarvestMark* mark) {
    enterHarvest(port, mark);
    __atomic_add_fetch(&port->harvests, 1, __ATOMIC_SEQ_CST);
}

/* Leaves the epoch and frees what has become free-able; the total goes down after the port's last
 * touch, so that a close that sees it at 0 may free the port. */
void endHarvest(epollType* port, HarvestMark* mark) {
    countHarvest(port, mark->epoch, -1);
    EpollEvent* reclaimable = detachReclaimable(port);
    __atomic_sub_fetch(&port->harvests, 1, __ATOMIC_RELEASE);
    freeChannelRecords(reclaimable);
}

/* Announces anew, then leaves the old announcement; only between waits that returned no event.
 * Under the mutex, so that whoever inspects the port under it sees the harvest counted once; the
 * total stays as it is. */
void renewHarvest(epollType* port, HarvestMark* mark) {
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
void trimFreeList(epollType* port) {
    pthread_mutex_lock(&port->mutex);
    EpollEvent* chainTail = nullptr;
    EpollEvent* chain = detachOldest(port, &chainTail);
    EpollEvent* freeable = deferTrimmed(port, chain, chainTail);
    pthread_mutex_unlock(&port->mutex);
    freeChannelRecords(freeable);
}
