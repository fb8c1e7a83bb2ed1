// Ports and channels seen through their allocations, frees and epoll calls.
#include <fcntl.h>
#include <sys/epoll.h>

#include <algorithm>
#include <set>
#include <string>

#include "interpose.h"
#include "support.h"

namespace {

// The tests wrap single native calls in a Recorder and check which blocks they allocate and free,
// which mutexes they lock and which epoll changes they make. This helper lists freed addresses in
// order, while keptBlocks pairs allocations with frees to find what remains. Either one queries
// the recorder and thereby ends the recording, so the call under test must come first. Records are
// identified by address, with handles converted back to pointers for the comparison.
std::vector<const void*> freed(const Recorder& rec) {
    std::vector<const void*> out;
    for (const CallRecord& r : rec.calls(Call::Free)) {
        out.push_back(r.ptr);
    }
    return out;
}

// Blocks allocated during the recording and not freed during it.
std::multiset<const void*> keptBlocks(const Recorder& rec) {
    std::vector<CallRecord> mallocs = rec.calls(Call::Malloc);
    std::vector<CallRecord> frees = rec.calls(Call::Free);
    // The allocator may hand out an address again after a free, so one address can occur twice.
    // For malloc A, free A, malloc A, the two entries lose one and A is rightly reported as kept.
    std::multiset<const void*> kept;
    for (const CallRecord& m : mallocs) {
        // A failed malloc is recorded with a null pointer and leaves nothing to free.
        if (m.ptr != nullptr) {
            kept.insert(m.ptr);
        }
    }
    for (const CallRecord& f : frees) {
        auto it = kept.find(f.ptr);
        // Blocks allocated before the recording are not found here and are ignored. Erasing by
        // iterator removes one entry; erasing by value would drop every entry with that address.
        if (it != kept.end()) {
            kept.erase(it);
        }
    }
    return kept;
}

TEST_F(LibraryTest, HandlesAreTheFullAddressesOfTheAllocatedRecords) {
    jlong portHandle;
    std::vector<CallRecord> portMallocs;
    {
        Recorder rec;
        portHandle = AIO(newCompletionPort)(env(), nullptr);
        portMallocs = rec.calls(Call::Malloc);
    }
    ASSERT_NE(portHandle, 0);
    // A single allocation of exactly the record's size lets the next checks tie the handle to that
    // block.
    ASSERT_EQ(portMallocs.size(), 1u);
    EXPECT_EQ(portMallocs[0].count, (long)sizeof(epollType));
    EXPECT_EQ(portMallocs[0].ptr, handleToPtr(portHandle));

    DescriptorPair pair;
    jlong chanHandle;
    std::vector<CallRecord> chanMallocs;
    {
        Recorder rec;
        chanHandle = AIO(prepare2)(env(), nullptr, pair.fds[0], portHandle);
        chanMallocs = rec.calls(Call::Malloc);
    }
    ASSERT_NE(chanHandle, 0);
    ASSERT_EQ(chanMallocs.size(), 1u);
    EXPECT_EQ(chanMallocs[0].count, (long)sizeof(EpollEvent));
    EXPECT_EQ(chanMallocs[0].ptr, handleToPtr(chanHandle));
    // A handle cut to 32 bits equals the full address when the block lies below 4 GiB, so the
    // comparisons above would prove nothing. The skip returns from the test, hence the separate
    // cleanup.
    if ((uint64_t)portHandle <= 0xFFFFFFFFull || (uint64_t)chanHandle <= 0xFFFFFFFFull) {
        AIO(dispose)(env(), nullptr, chanHandle);
        AIO(closeport2)(env(), nullptr, portHandle);
        GTEST_SKIP() << "records below 4 GiB here; the handles cannot show a truncation";
    }
    AIO(dispose)(env(), nullptr, chanHandle);
    AIO(closeport2)(env(), nullptr, portHandle);
    EXPECT_FALSE(jvm.pending());
}

TEST_F(LibraryTest, PrepareWithoutAPortKeepsNothingAllocated) {
    Port port(env());
    DescriptorPair pair;
    // What the throw alone leaves behind in the fake JVM (its strings and exception object).
    size_t thrownOnly;
    {
        FakeJvm other;
        // The recorder starts after the fake JVM is built, so only allocations of the throw are in
        // the baseline. The second half uses a fresh fake JVM in the same way to keep the two
        // counts comparable.
        Recorder rec;
        raiseException(other.env(), "aio_prepare2", "Unable to obtain epollType structure!", -99);
        thrownOnly = keptBlocks(rec).size();
    }
    FakeJvm other;
    Recorder rec;
    jlong handle = AIO(prepare2)(other.env(), nullptr, pair.fds[0], 0);
    std::vector<CallRecord> mallocs = rec.calls(Call::Malloc);
    std::multiset<const void*> kept = keptBlocks(rec);
    std::vector<const void*> frees = freed(rec);
    EXPECT_EQ(handle, 0);
    EXPECT_EQ(other.last().message, "Unable to obtain epollType structure!");
    // The channel record is recognized by its allocation size, since the call returns 0 and gives
    // no handle to compare with.
    auto record = std::find_if(mallocs.begin(), mallocs.end(),
                               [](const CallRecord& m) { return m.count == (long)sizeof(EpollEvent); });
    ASSERT_NE(record, mallocs.end()) << "no channel record was allocated";
    // Exactly one free: zero would be a leak and two a double free.
    EXPECT_EQ(std::count(frees.begin(), frees.end(), record->ptr), 1);
    EXPECT_EQ(kept.size(), thrownOnly);
}

struct TrimStep {
    int disposal;                  // 1-based number of the dispose recorded
    int firstFreed, lastFreed;     // 1-based disposal numbers of the records it frees; 0, 0: none
};

// The 65th disposal finds 64 records listed and frees 1 to 32, then lists itself, which leaves 33.
// The list is back at 64 (33 to 96) before the 97th, which frees 33 to 64. The steps must stay in
// ascending order, as the test walks them with one index.
const TrimStep kTrimSteps[] = {{1, 0, 0}, {63, 0, 0}, {64, 0, 0}, {65, 1, 32}, {66, 0, 0}, {97, 33, 64}};

TEST_F(LibraryTest, TrimFreesExactlyThe32OldestRecordsOldestFirst) {
    Port port(env());
    DescriptorPair pair;
    std::vector<jlong> channels;
    size_t step = 0;
    for (int n = 1; n <= 97; n++) {
        channels.push_back(port.channel(pair.fds[0]));
        std::vector<const void*> frees;
        {
            Recorder rec;
            AIO(dispose)(env(), nullptr, channels.back());
            frees = freed(rec);
        }
        ASSERT_FALSE(jvm.pending());
        const bool checked = step < std::size(kTrimSteps) && kTrimSteps[step].disposal == n;
        // Disposals without a step of their own must free nothing, so an early or late trim fails
        // here too.
        if (!checked) {
            ASSERT_TRUE(frees.empty()) << "disposal " << n << " freed " << frees.size();
            continue;
        }
        const TrimStep& s = kTrimSteps[step++];
        SCOPED_TRACE("disposal " + std::to_string(n));
        std::vector<const void*> expected;
        // For a step of 0, 0 the condition k >= 1 fails at once, leaving the expected list empty
        // and never indexing below the first channel.
        for (int k = s.firstFreed; k >= 1 && k <= s.lastFreed; k++) {
            expected.push_back(handleToPtr(channels[(size_t)k - 1]));
        }
        // Vectors are compared, so the order of the frees counts, oldest first.
        EXPECT_EQ(frees, expected);
    }
    // Guards against steps that the loop never reached, which would otherwise go unchecked.
    EXPECT_EQ(step, std::size(kTrimSteps));
}

// A disposal takes the port's mutex twice, also when it trims the list: once for the trim, once to
// list the record; and the channel's twice, to mark it and to release its arrays.
TEST_F(LibraryTest, DisposalLocksEachMutexTwiceAlsoWhenItTrims) {
    Port port(env());
    DescriptorPair pair;
    // Runs one past the threshold, so the last round is the one that trims.
    for (int n = 1; n <= TRIM_THRESHOLD + 1; n++) {
        jlong chan = port.channel(pair.fds[0]);
        std::vector<CallRecord> locks;
        {
            Recorder rec;
            AIO(dispose)(env(), nullptr, chan);
            locks = rec.calls(Call::MutexLock);
        }
        size_t portLocks = 0;
        size_t channelLocks = 0;
        for (const CallRecord& lock : locks) {
            portLocks += lock.ptr == &port->mutex ? 1 : 0;
            channelLocks += lock.ptr == &channelOf(chan)->mutex ? 1 : 0;
        }
        SCOPED_TRACE("disposal " + std::to_string(n));
        EXPECT_EQ(portLocks, 2u);
        EXPECT_EQ(channelLocks, 2u);
        // Together with the counts above, this shows that the disposal locks no third mutex.
        EXPECT_EQ(locks.size(), portLocks + channelLocks);
    }
}

TEST_F(LibraryTest, CloseFreesEveryListedRecordAndThePort) {
    // All these counts stay below the trim threshold, so no record is freed before the close and
    // all must show up in its recording.
    for (int retired : {0, 1, 40}) {
        SCOPED_TRACE(std::to_string(retired) + " retired channels");
        Port port(env());
        DescriptorPair pair;
        std::multiset<const void*> expected{port.get()};
        for (int i = 0; i < retired; i++) {
            jlong chan = port.channel(pair.fds[0]);
            expected.insert(handleToPtr(chan));
            AIO(dispose)(env(), nullptr, chan);
        }
        std::vector<const void*> frees;
        {
            Recorder rec;
            AIO(closeport2)(env(), nullptr, port.handle);
            frees = freed(rec);
        }
        // The port is closed already; clearing the handle keeps the Port object from naming a
        // freed record.
        port.handle = 0;
        EXPECT_FALSE(jvm.pending());
        // The order of the frees is left open, but a multiset still exposes a block freed twice.
        EXPECT_EQ(std::multiset<const void*>(frees.begin(), frees.end()), expected);
    }
}

TEST_F(LibraryTest, DisposeCallsEpollOnlyForARegisteredChannelAndFreesItsQueuedIovecs) {
    for (int buffers : {0, 1, 12}) {  // 0: nothing ever queued, so never registered
        SCOPED_TRACE(std::to_string(buffers) + " buffers queued");
        Port port(env());
        DescriptorPair pair;
        jlong chan = port.channel(pair.fds[0]);
        std::vector<char> storage(16 * (size_t)buffers);
        // The request has room for at least one buffer even in the round that submits none.
        Iocb request((size_t)std::max(buffers, 1));
        request->pIOChan = chan;
        request->callId = 3;
        for (int k = 0; k < buffers; k++) {
            request.setBuffer((size_t)k, storage.data() + 16 * k, 16);
        }
        if (buffers > 0) {
            ASSERT_TRUE(AIO(multiIO3)(env(), nullptr, request.address(), 0, buffers, JNI_TRUE, JNI_FALSE, 1,
                                      JNI_FALSE));
        }
        // Read before the disposal, which frees the array; afterwards the address is needed to
        // recognize that free.
        const void* queuedVec = channelOf(chan)->preadvec;
        const int epollFd = port->epollFd;

        std::vector<CallRecord> ctls;
        std::vector<const void*> frees;
        {
            Recorder rec;
            AIO(dispose)(env(), nullptr, chan);
            ctls = rec.calls(Call::EpollCtl);
            frees = freed(rec);
        }
        EXPECT_FALSE(jvm.pending());
        if (buffers == 0) {
            EXPECT_TRUE(ctls.empty());
            EXPECT_TRUE(frees.empty());
        } else {
            ASSERT_EQ(ctls.size(), 1u);
            EXPECT_EQ(ctls[0].op, EPOLL_CTL_DEL);
            EXPECT_EQ(ctls[0].fd, epollFd);
            EXPECT_EQ(ctls[0].target, pair.fds[0]);
            // Only the iovec array is freed: the channel record itself goes on the port's list and
            // lives until a trim or the close.
            EXPECT_EQ(frees, std::vector<const void*>{queuedVec});
        }
    }
}

}  // namespace
