// The system calls and allocations of harvesting, and which records the reclamation frees when.
#include "interpose.h"

#include <sys/syscall.h>

#include <atomic>
#include <set>
#include <thread>

#include "completion_support.h"

namespace {

// These tests set up channels and requests first, then open a Recorder scope around one harvest or
// disposal and compare the recorded calls with the expected ones. Recording belongs to one thread
// and stops at the Recorder's first query, so the scope holds just the call under test and the
// copies taken from it, and the assertions follow outside. Parameterized suites cover the wait,
// the queued transfer and the re-arm. The reclamation tests check which thread frees retired
// records, and the last test holds a harvest inside epoll_ctl while another thread replaces its
// descriptor.
class HarvestCallsTest : public PortTest {};

// Matches by mutex address, so locks of unrelated mutexes caught in the same recording do not
// count.
size_t locksOf(const std::vector<CallRecord>& locks, const pthread_mutex_t* mutex) {
    return (size_t)std::count_if(locks.begin(), locks.end(), [&](const CallRecord& lock) { return lock.ptr == mutex; });
}

// One epoll_wait per call, for at most min(count, 32, array length) events, no allocation and no
// lock: announcing and leaving the harvest are atomic counts.
struct WaitCase {
    jint count;
    size_t arrayLength;
    // Expected maxevents argument of the single epoll_wait, not the number of events returned.
    long maxEvents;
};

class EpollWaitTest : public HarvestCallsTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(EpollWaitTest, OneWaitForTheUsableRecords) {
    const WaitCase& c = GetParam();
    Records records(jvm, c.arrayLength);
    std::vector<CallRecord> waits;
    std::vector<CallRecord> locks;
    size_t mallocs = 0;
    {
        Recorder recorder;
        harvest(records, c.count, 0);
        // This first query ends the recording. The counts below read the same finished record, so
        // the allocations made by copying results are not mistaken for the harvest's.
        waits = recorder.calls(Call::EpollWait);
        mallocs = recorder.count(Call::Malloc);
        locks = recorder.calls(Call::MutexLock);
    }
    EXPECT_EQ(locksOf(locks, &port()->mutex), 0u);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].fd, epollFd());
    EXPECT_EQ(waits[0].count, c.maxEvents);
    EXPECT_EQ(mallocs, 0u);
    EXPECT_FALSE(jvm.pending());
}

// Different limits decide the cases: {2, 8} is bounded by the count, {10, 3} by the array, and
// {40, 40} and {100, 64} by the cap of 32. Count and array length together form the test name, so
// a new case needs a pair not yet used.
INSTANTIATE_TEST_SUITE_P(Harvest, EpollWaitTest,
                         ::testing::Values(WaitCase{1, 1, 1}, WaitCase{2, 8, 2}, WaitCase{32, 32, 32},
                                           WaitCase{40, 40, 32}, WaitCase{10, 3, 3}, WaitCase{100, 64, 32}),
                         [](const auto& info) {
                             return "Count" + std::to_string(info.param.count) + "Array" +
                                    std::to_string(info.param.arrayLength);
                         });

// A queued transfer runs as read/write for one buffer, one vectored call up to 1024, batches beyond;
// the harvest frees the request's iovec array and nothing else, and locks the channel alone.
struct TransferCase {
    size_t buffers;
    bool read;
    // Iovec count of each readv or writev in call order; 1025 buffers give {1024, 1}.
    std::vector<long> vectoredCounts;  // empty: one plain read or write
};

class TransferCallsTest : public HarvestCallsTest, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(TransferCallsTest, RunsTheQueuedTransferWithTheRightCalls) {
    const TransferCase& c = GetParam();
    DescriptorPair& pair = socketPair();
    jlong chan = attach(pair.fds[0]);
    Request request(chan, 5, variedLengths(c.buffers));
    // A write is queued only if the socket cannot take it at once, so the send buffer is filled
    // first. A read needs no such step because the peer has sent nothing yet.
    size_t filled = c.read ? 0 : fillSendBuffer(pair.fds[0], kSmallSendBuffer);
    ASSERT_TRUE(request.submit(env(), c.read));
    // Makes the queued transfer ready before the harvest: a read gets exactly the bytes it asks
    // for, while a write gets room once the peer has drained the filler. Both happen outside the
    // recording, so their own reads and writes are not counted.
    if (c.read) {
        auto bytes = pattern(request.data.size());
        writeAll(pair.fds[1], bytes.data(), bytes.size());
    } else {
        ASSERT_EQ(readExactly(pair.fds[1], filled).size(), filled);
    }
    // Taken before the harvest, which frees this array; the address is needed afterwards to
    // identify the freed block.
    const void* queuedArray = c.read ? (void*)channelOf(chan)->preadvec : (void*)channelOf(chan)->pwritevec;
    Records records(jvm, 1);
    jint n = 0;
    std::vector<CallRecord> plain, vectored, frees, locks;
    size_t mallocs = 0;
    {
        Recorder recorder;
        n = harvest(records);
        plain = recorder.calls(c.read ? Call::Read : Call::Write);
        vectored = recorder.calls(c.read ? Call::Readv : Call::Writev);
        frees = recorder.calls(Call::Free);
        mallocs = recorder.count(Call::Malloc);
        locks = recorder.calls(Call::MutexLock);
    }
    EXPECT_EQ(locksOf(locks, &port()->mutex), 0u);
    EXPECT_EQ(locksOf(locks, &channelOf(chan)->mutex), 1u);
    ASSERT_EQ(n, 1);
    // The transfer is reported as one completion of its full length, also when 1025 buffers took
    // two vectored calls.
    EXPECT_EQ(records[0]->bytes, (int64_t)request.data.size());
    std::vector<long> counts;
    for (const CallRecord& call : vectored) {
        EXPECT_EQ(call.fd, pair.fds[0]);
        counts.push_back(call.count);
    }
    EXPECT_EQ(counts, c.vectoredCounts);
    // An empty expected list demands exactly one plain call. Otherwise a plain call would mean
    // that the transfer was split in a way the case does not allow.
    EXPECT_EQ(plain.size(), c.vectoredCounts.empty() ? 1u : 0u);
    // Size and address together show that the iovec array is freed once and that no other block is
    // freed.
    ASSERT_EQ(frees.size(), 1u);
    EXPECT_EQ(frees[0].ptr, queuedArray);
    EXPECT_EQ(mallocs, 0u);
}

// 1024 and 1025 buffers sit on either side of the batch limit, and one buffer selects the plain
// call. An off-by-one in the batching would change the list of counts.
INSTANTIATE_TEST_SUITE_P(Harvest, TransferCallsTest,
                         ::testing::Values(TransferCase{1, true, {}}, TransferCase{2, true, {2}},
                                           TransferCase{1024, true, {1024}}, TransferCase{1025, true, {1024, 1}},
                                           TransferCase{1, false, {}}, TransferCase{1024, false, {1024}},
                                           TransferCase{1025, false, {1024, 1}}),
                         [](const auto& info) {
                             return std::string(info.param.read ? "Read" : "Write") +
                                    std::to_string(info.param.buffers);
                         });

// Registration changes made by a harvest whose event carries read and write readiness.
struct RearmCase {
    const char* name;
    bool cancelRead;
    bool cancelWrite;
    std::vector<uint32_t> masks;  // the EPOLL_CTL_MOD masks, in order
    // callId of the one completion returned; the test submits the write as 8 and the read as 9.
    int64_t completedId;
};

class RearmTest : public HarvestCallsTest, public ::testing::WithParamInterface<RearmCase> {};

TEST_P(RearmTest, ChangesTheRegistrationOnlyAsTheCaseNeeds) {
    const RearmCase& c = GetParam();
    DescriptorPair& pair = socketPair();
    jlong chan = attach(pair.fds[0]);
    size_t filled = fillSendBuffer(pair.fds[0], kSmallSendBuffer);
    Request write(chan, 8, {16});
    ASSERT_TRUE(write.submit(env(), false));
    Request read(chan, 9, {16});
    ASSERT_TRUE(read.submit(env(), true));
    // Cancelling happens after both requests were queued and before either is ready, so the
    // harvest meets a channel with one request left on it.
    if (c.cancelRead) {
        ASSERT_EQ(cancel(chan, 9), 0);
    }
    if (c.cancelWrite) {
        ASSERT_EQ(cancel(chan, 8), 0);
    }
    // Draining the peer makes the socket writable and the next line makes it readable. Both come
    // before the harvest, so that one event carries both kinds of readiness.
    ASSERT_EQ(readExactly(pair.fds[1], filled).size(), filled);
    writeAll(pair.fds[1], "both", 4);
    Records records(jvm, 1);
    jint n = 0;
    std::vector<CallRecord> changes;
    {
        Recorder recorder;
        n = harvest(records);
        changes = recorder.calls(Call::EpollCtl);
    }
    ASSERT_EQ(n, 1);
    EXPECT_EQ(records[0]->callId, c.completedId);
    std::vector<uint32_t> masks;
    for (const CallRecord& call : changes) {
        EXPECT_EQ(call.op, EPOLL_CTL_MOD);
        EXPECT_EQ(call.fd, epollFd());
        EXPECT_EQ(call.target, pair.fds[0]);
        masks.push_back(call.mask);
    }
    // Comparing whole vectors checks number and order as well as masks; an empty list means that
    // the harvest made no epoll_ctl call at all.
    EXPECT_EQ(masks, c.masks);
}

// With both queued, the read (9) completes and one MOD re-arms for the write that remains. With
// the write cancelled, the read completes and the mask shrinks to MASK_READ. With the read
// cancelled, the write (8) completes and the registration stays as it is.
INSTANTIATE_TEST_SUITE_P(Harvest, RearmTest,
                         ::testing::Values(RearmCase{"BothQueued", false, false, {MASK_READ_WRITE}, 9},
                                           RearmCase{"ReadOnly", false, true, {MASK_READ}, 9},
                                           RearmCase{"WriteOnly", true, false, {}, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Reclamation ------------------------------------------------------------------------------

class ReclamationFreesTest : public PortTest {
protected:
    void SetUp() override {
        PortTest::SetUp();
        DescriptorPair& pair = pipePair();
        // The inclusive bound creates TRIM_THRESHOLD + 1 channels: the tests dispose of all but
        // the last unrecorded, and the last disposal is the one that trims.
        for (int i = 0; i <= TRIM_THRESHOLD; i++) {
            retiring_.push_back(port().channel(pair.fds[0]));
        }
    }
    // Oldest means first disposed, which holds only while the tests dispose in index order. They
    // call this after the records are freed, so the pointers may serve as addresses only.
    std::set<const void*> oldest() {
        std::set<const void*> records;
        for (int i = 0; i < TRIM_COUNT; i++) {
            records.insert(channelOf(retiring_[i]));
        }
        return records;
    }
    void dispose(int i) { AIO(dispose)(env(), nullptr, retiring_[i]); }
    // A set hides a block freed twice, so the tests also compare the number of recorded frees.
    static std::set<const void*> freed(const std::vector<CallRecord>& frees) {
        std::set<const void*> blocks;
        for (const CallRecord& call : frees) {
            blocks.insert(call.ptr);
        }
        return blocks;
    }

    std::vector<jlong> retiring_;
};

TEST_F(ReclamationFreesTest, TrimWithNoHarvestInProgressFreesTheOldestAtOnce) {
    for (int i = 0; i < TRIM_THRESHOLD; i++) {
        dispose(i);
    }
    std::vector<CallRecord> frees;
    {
        Recorder recorder;
        // This disposal finds TRIM_THRESHOLD records already listed, which starts the trim. The
        // record disposed of here is not among those freed.
        dispose(TRIM_THRESHOLD);
        frees = recorder.calls(Call::Free);
    }
    EXPECT_EQ(frees.size(), (size_t)TRIM_COUNT);
    EXPECT_EQ(freed(frees), oldest());
}

TEST_F(ReclamationFreesTest, TrimDuringAHarvestLeavesTheFreeingToThatHarvest) {
    DescriptorPair& wake = socketPair();
    jlong waker = attach(wake.fds[0]);
    Request wakeRead(waker, 1, {4});
    // No data has been sent for this read, so the harvester stays in its wait until the test
    // writes to the socket.
    ASSERT_TRUE(wakeRead.submit(env(), true));
    const void* wakeArray = channelOf(waker)->preadvec;
    Records records(jvm, 1);
    std::vector<CallRecord> harvestFrees;
    std::atomic<jint> got{-1};
    std::thread harvester([&] {
        // Recording is thread-local, so the harvester needs its own Recorder; one on the test
        // thread would not see the frees made here.
        Recorder recorder;
        got = harvest(records, 1, 30000);
        harvestFrees = recorder.calls(Call::Free);
    });
    // The disposals must not start before the harvest has announced itself, or the trim could free
    // at once on this thread. The check is an EXPECT because returning early with a joinable
    // std::thread would terminate the process.
    EXPECT_TRUE(waitUntil([&] { return harvestsInProgress(port().get()) != 0; }));
    for (int i = 0; i < TRIM_THRESHOLD; i++) {
        dispose(i);
    }
    std::vector<CallRecord> disposeFrees;
    {
        Recorder recorder;
        dispose(TRIM_THRESHOLD);
        disposeFrees = recorder.calls(Call::Free);
    }
    writeAll(wake.fds[1], "wake", 4);
    // The join also orders the harvester's write to harvestFrees before the reads below.
    harvester.join();

    EXPECT_TRUE(disposeFrees.empty()) << "the trim freed records a harvest may hold";
    ASSERT_EQ(got.load(), 1);
    std::set<const void*> expected = oldest();
    // The harvest frees the array of its own completed read besides the trimmed records,
    // TRIM_COUNT + 1 blocks in all.
    expected.insert(wakeArray);
    EXPECT_EQ(harvestFrees.size(), expected.size());
    EXPECT_EQ(freed(harvestFrees), expected);
}

// ---- Re-arm against a descriptor attached anew ----------------------------------------------

// The harvest that completes the read of an event with read and write readiness re-arms the write.
// Parked right before that epoll_ctl, it must not let another thread retire the channel, close the
// descriptor and attach a new one under the same number: a late MOD would point the new
// registration at the retired record, and the new channel's requests would never complete.
namespace park {
// Kernel thread id of the harvester; 0 matches no thread, so the hook parks nobody until the
// harvester has stored its own id.
std::atomic<pid_t> thread{0};
std::atomic<int> target{-1};
std::atomic<bool> parked{false};
std::atomic<bool> replaced{false};

// The hook runs for epoll_ctl calls of every thread, so it lets all pass but the harvester's
// re-arm of the target. The exchange stands last in the condition: it runs only when everything
// else matches, and it admits just the first such call.
void atRearm(int, int op, int fd, const struct epoll_event* event) {
    if ((pid_t)syscall(SYS_gettid) != thread.load() || op != EPOLL_CTL_MOD || fd != target.load() ||
        event == nullptr || event->events != MASK_READ_WRITE || parked.exchange(true)) {
        return;
    }
    // Long enough for the other thread to finish the replacement, unless the channel is locked.
    for (int i = 0; i < 500 && !replaced.load(); i++) {
        // 500 sleeps of 1000 microseconds bound the pause to about half a second. The bound is
        // essential: if the harvester holds the channel's mutex here, the disposal waits for it,
        // replaced is never set meanwhile, and an endless wait would deadlock.
        usleep(1000);
    }
}
}  // namespace park

TEST_F(HarvestCallsTest, RearmCannotReachADescriptorAttachedAnewUnderTheSameNumber) {
    DescriptorPair& pair = socketPair();
    int fd = pair.fds[0];
    jlong old = port().channel(fd);
    size_t filled = fillSendBuffer(fd, kSmallSendBuffer);
    Request write(old, 8, {16});
    ASSERT_TRUE(write.submit(env(), false));
    Request read(old, 9, {16});
    ASSERT_TRUE(read.submit(env(), true));
    ASSERT_EQ(readExactly(pair.fds[1], filled).size(), filled);
    writeAll(pair.fds[1], "both", 4);

    // The park state is set before the hook is installed and before the harvester starts, so the
    // hook never sees values from an earlier run.
    park::target = fd;
    park::parked = false;
    park::replaced = false;
    interpose::beforeEpollCtl = park::atRearm;
    Records records(jvm, 1);
    std::atomic<jint> got{-1};
    std::thread harvester([&] {
        park::thread = (pid_t)syscall(SYS_gettid);
        got = harvest(records, 1);
    });
    // The replacement starts only once the harvester stands right before its epoll_ctl, the moment
    // at which a late MOD could do harm.
    ASSERT_TRUE(waitUntil([] { return park::parked.load(); })) << "the harvest never re-armed the write";

    // Retire the channel, close its descriptor and attach a new socket under the same number.
    DescriptorPair fresh = DescriptorPair();
    jlong renewed = 0;
    std::thread replacer([&] {
        AIO(dispose)(env(), nullptr, old);
        // dup2 closes the old descriptor and puts the new socket under the same number in one
        // step, so no other open can take the number in between. The channel is retired first,
        // while the number still names its own socket.
        ASSERT_EQ(dup2(fresh.fds[0], fd), fd);
        renewed = attach(fd);
    });
    replacer.join();
    Request next(renewed, 10, {4});
    // Queued before the harvester is released, so that the new registration exists by the time a
    // late MOD could overwrite it.
    ASSERT_TRUE(next.submit(env(), true));
    park::replaced = true;
    harvester.join();
    // The hook is global to the process; it is removed after the join so that later epoll_ctl
    // calls do not run it.
    interpose::beforeEpollCtl = nullptr;
    ASSERT_EQ(got.load(), 1);
    EXPECT_EQ(records[0]->callId, 9);

    // A MOD replaces the user data along with the mask, so the stored pointer shows whose
    // registration is in force.
    EXPECT_EQ(registrationOf(epollFd(), fd).data, (uint64_t)(uintptr_t)channelOf(renewed))
        << "the registration of the new descriptor names the retired record";
    writeAll(fresh.fds[1], "next", 4);
    records.reset();
    ASSERT_EQ(harvest(records, 1), 1) << "the new channel's read never completed";
    // The four bytes of "next" must complete request 10 on the new channel, which shows that its
    // events reach the right record.
    expectCompletion(records[0], renewed, 10, 0, 4);
}

}  // namespace
