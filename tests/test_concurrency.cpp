// Many threads on one port: harvests racing submissions, cancellations and disposals, and the
// reclamation that keeps retired records alive while a harvest may still hold them.
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "completion_support.h"

namespace {

// ---- Reclamation ------------------------------------------------------------------------------

// What the port's reclamation holds, read under the port's mutex.
struct Reclamation {
    int harvests = 0;
    // Harvests by the parity of the epoch they announced in; a renewal between wait slices into a
    // newer epoch moves a harvest to the other parity.
    int32_t byParity[2] = {0, 0};
    std::vector<EpollEvent*> deferred;
    int freeList = 0;
};

Reclamation inspect(epollType* port) {
    Reclamation r;
    pthread_mutex_lock(&port->mutex);
    r.harvests = harvestsInProgress(port);
    r.byParity[0] = __atomic_load_n(&port->harvesting[0], __ATOMIC_SEQ_CST);
    r.byParity[1] = __atomic_load_n(&port->harvesting[1], __ATOMIC_SEQ_CST);
    for (EpollEvent* chan = port->pDeferredHead; chan != nullptr; chan = chan->pNext) {
        r.deferred.push_back(chan);
    }
    r.freeList = freeListLength(port);
    pthread_mutex_unlock(&port->mutex);
    return r;
}

class ReclamationTest : public PortTest {
protected:
    // 65 channels over one descriptor that is never registered, disposed by retire().
    void SetUp() override {
        PortTest::SetUp();
        DescriptorPair& pair = pipePair();
        for (int i = 0; i < TRIM_THRESHOLD + 1; i++) {
            retiring_.push_back(port().channel(pair.fds[0]));
        }
        DescriptorPair& wake = socketPair();
        wakePeer_ = wake.fds[1];
        waker_ = attach(wake.fds[0]);
        wakeRead_.emplace(waker_, 1, std::vector<size_t>{4});
        ASSERT_TRUE(wakeRead_->submit(env(), true));
    }
    void TearDown() override {
        retire((int)retiring_.size() - retired_);
        PortTest::TearDown();
    }
    // Disposes the first `n` of the 65 channels not yet disposed.
    void retire(int n) {
        for (int i = 0; i < n; i++) {
            AIO(dispose)(env(), nullptr, retiring_[retired_++]);
        }
        ASSERT_FALSE(jvm.pending());
    }
    // The records a trim at the 65th disposal takes: the oldest TRIM_COUNT.
    std::vector<EpollEvent*> oldest() {
        std::vector<EpollEvent*> records;
        for (int i = 0; i < TRIM_COUNT; i++) {
            records.push_back(channelOf(retiring_[i]));
        }
        return records;
    }
    // Gives a waiting harvest a completion so that it returns.
    void wake() { writeAll(wakePeer_, "wake", 4); }

    std::vector<jlong> retiring_;
    int retired_ = 0;
    int wakePeer_ = -1;
    jlong waker_ = 0;
    std::optional<Request> wakeRead_;
};

TEST_F(ReclamationTest, WithNoHarvestInProgressTheTrimFreesAtOnce) {
    retire(TRIM_THRESHOLD);
    Reclamation before = inspect(port().get());
    EXPECT_EQ(before.freeList, TRIM_THRESHOLD);
    EXPECT_TRUE(before.deferred.empty());

    retire(1);

    Reclamation after = inspect(port().get());
    EXPECT_EQ(after.freeList, TRIM_THRESHOLD - TRIM_COUNT + 1);
    EXPECT_TRUE(after.deferred.empty());
    std::vector<EpollEvent*> trimmed = oldest();
    for (EpollEvent* chan = port()->pHead; chan != nullptr; chan = chan->pNext) {
        EXPECT_EQ(std::find(trimmed.begin(), trimmed.end(), chan), trimmed.end()) << "a trimmed record is listed";
    }
}

TEST_F(ReclamationTest, HarvestInProgressDefersTheTrimmedRecordsUntilItLeaves) {
    Records records(jvm, 1);
    std::atomic<jint> got{-1};
    std::thread harvester([&] { got = harvest(records, 1, 30000); });
    bool announced = waitUntil([&] { return inspect(port().get()).harvests == 1; });
    EXPECT_TRUE(announced);
    Reclamation announcedIn = inspect(port().get());

    retire(TRIM_THRESHOLD + 1);
    Reclamation held = inspect(port().get());
    std::vector<uint32_t> heldMarkers;
    for (EpollEvent* chan : held.deferred) {
        heldMarkers.push_back(chan->magic);  // still readable: not freed
    }

    // A harvest that began after the trim cannot hold them; its leaving releases nothing.
    Records other(jvm, 1);
    EXPECT_EQ(harvest(other, 1, 0), 0);
    Reclamation afterOther = inspect(port().get());
    bool renewed = afterOther.byParity[0] != announcedIn.byParity[0];

    wake();
    harvester.join();
    EXPECT_EQ(got.load(), 1);
    if (renewed) {
        GTEST_SKIP() << "the waiting harvest renewed its announcement into a newer epoch during the checks";
    }
    EXPECT_EQ(held.freeList, TRIM_THRESHOLD - TRIM_COUNT + 1);
    EXPECT_EQ(held.deferred, oldest());
    EXPECT_EQ(heldMarkers, std::vector<uint32_t>(TRIM_COUNT, CHANNEL_DISPOSED));
    EXPECT_EQ(afterOther.deferred, oldest());
    Reclamation released = inspect(port().get());
    EXPECT_EQ(released.harvests, 0);
    EXPECT_TRUE(released.deferred.empty());
    EXPECT_EQ(released.freeList, TRIM_THRESHOLD - TRIM_COUNT + 1);
}

TEST_F(ReclamationTest, OlderHarvestLeavingReleasesWhatANewerOneCannotSee) {
    // The older harvest ends by its timeout; the newer one, begun after the trim, is still waiting.
    Records olderRecords(jvm, 1);
    Records newerRecords(jvm, 1);
    std::atomic<bool> olderDone{false};
    std::thread older([&] {
        harvest(olderRecords, 1, 1000);
        olderDone = true;
    });
    EXPECT_TRUE(waitUntil([&] { return inspect(port().get()).harvests == 1; }));
    retire(TRIM_THRESHOLD + 1);
    bool deferred = inspect(port().get()).deferred.size() == (size_t)TRIM_COUNT;
    std::atomic<jint> newerGot{-1};
    std::thread newer([&] { newerGot = harvest(newerRecords, 1, 30000); });
    bool overlapped = waitUntil([&] { return olderDone.load() || inspect(port().get()).harvests == 2; }) &&
                      !olderDone.load() && deferred;
    older.join();
    Reclamation afterOlder = inspect(port().get());
    wake();
    newer.join();
    if (!overlapped) {
        GTEST_SKIP() << "the older harvest timed out before the trim or the newer harvest began";
    }
    EXPECT_EQ(afterOlder.harvests, 1);
    EXPECT_TRUE(afterOlder.deferred.empty()) << "records outlived the harvests that could hold them";
    EXPECT_EQ(newerGot.load(), 1);
}

// A harvest that has left its epoch still touches the port: it frees, under the port's mutex, the
// records it was the last to hold. A close must see it until then, or it frees the port under it.
TEST_F(ReclamationTest, CloseSeesAHarvestUntilItsLastTouchOfThePort) {
    Records records(jvm, 1);
    std::atomic<jint> got{-1};
    // One slice: the harvest does not renew, so the records of the trim below stay deferred on it.
    std::thread harvester([&] { got = harvest(records, 1, HARVEST_SLICE_MS); });
    EXPECT_TRUE(waitUntil([&] { return inspect(port().get()).harvests == 1 || got.load() != -1; }));
    retire(TRIM_THRESHOLD + 1);
    epollType* p = port().get();
    pthread_mutex_lock(&p->mutex);
    bool deferred = p->pDeferredHead != nullptr;
    wake();
    bool left = deferred && waitUntil([&] {
        return __atomic_load_n(&p->harvesting[0], __ATOMIC_SEQ_CST) + __atomic_load_n(&p->harvesting[1], __ATOMIC_SEQ_CST) == 0;
    });
    int32_t seen = harvestsInProgress(p);
    std::string refusal;
    if (seen != 0) {
        // Refused without the mutex; a close that went on would wait for it here, then free the port.
        AIO(closeport2)(env(), nullptr, port().handle);
        refusal = jvm.pending() ? jvm.last().message : "nothing thrown";
        jvm.clearPending();  // the fake JVM has one pending flag for all threads
    }
    pthread_mutex_unlock(&p->mutex);
    harvester.join();
    if (!deferred) {
        GTEST_SKIP() << "the harvest ended before the trim, which then freed its records at once";
    }
    ASSERT_TRUE(left) << "the harvest never left its epoch";
    EXPECT_EQ(seen, 1) << "a harvest still to take the port's mutex counted as none";
    EXPECT_EQ(refusal, "Port has a harvest in progress");
    EXPECT_GE(got.load(), 0);
    EXPECT_TRUE(inspect(port().get()).deferred.empty());
}

// Resident memory of this process in bytes.
size_t residentBytes() {
    long pages = 0;
    long resident = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr || fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
        ADD_FAILURE() << "cannot read /proc/self/statm";
    }
    if (statm != nullptr) {
        fclose(statm);
    }
    return (size_t)resident * (size_t)sysconf(_SC_PAGESIZE);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kFreedMemoryIsReused = false;  // the sanitizers' allocators hold freed blocks back
#else
constexpr bool kFreedMemoryIsReused = true;
#endif

// A harvest waiting without a time-out holds no record address between its wait slices, so the
// records trimmed meanwhile are freed while it still waits, and memory stays flat.
TEST_F(ReclamationTest, RecordsRetiredBehindAnEndlessWaitAreFreedWhileItWaits) {
    constexpr int kRetirements = 300000;
    constexpr int kCheckpoint = 30000;
    Records records(jvm, 1);
    std::atomic<jint> got{-1};
    std::thread harvester([&] { got = harvest(records, 1, -1); });
    ASSERT_TRUE(waitUntil([&] { return inspect(port().get()).harvests == 1; }));
    DescriptorPair& pair = pipePair();
    size_t baseline = 0;
    for (int done = 0; done < kRetirements;) {
        for (int i = 0; i < kCheckpoint; i++, done++) {
            AIO(dispose)(env(), nullptr, port().channel(pair.fds[0]));
        }
        bool drained = waitUntil([&] { return inspect(port().get()).deferred.empty(); });
        if (!drained) {
            ADD_FAILURE() << inspect(port().get()).deferred.size() << " records still deferred after " << done
                          << " retirements";
            break;
        }
        EXPECT_EQ(inspect(port().get()).harvests, 1);
        baseline = baseline == 0 ? residentBytes() : baseline;
    }
    size_t grown = residentBytes() - std::min(baseline, residentBytes());
    wake();
    harvester.join();
    EXPECT_EQ(got.load(), 1);
    EXPECT_FALSE(jvm.pending());
    if (kFreedMemoryIsReused) {
        EXPECT_LT(grown, (size_t)8 << 20) << "resident memory grew by " << grown << " bytes";
    }
}

class InFlightTest : public PortTest {};

TEST_F(InFlightTest, EventsHeldByAHarvestForRecordsTrimmedMeanwhileAreSkipped) {
    SKIP_UNLESS_SYSCALLS_VISIBLE();
    // A harvest stalls on the first channel's mutex while the rest of its events name channels
    // that are then disposed and trimmed; it must find them retired, not freed.
    const int doomedCount = TRIM_THRESHOLD + 1 + 8;
    DescriptorPair& firstPair = socketPair();
    jlong first = attach(firstPair.fds[0]);
    Request firstRead(first, 1, {4});
    ASSERT_TRUE(firstRead.submit(env(), true));
    std::vector<jlong> doomed;
    std::vector<int> doomedPeers;
    std::deque<Request> reads;
    for (int i = 0; i < doomedCount; i++) {
        DescriptorPair& pair = socketPair();
        doomed.push_back(port().channel(pair.fds[0]));
        doomedPeers.push_back(pair.fds[1]);
        reads.emplace_back(doomed.back(), 100 + i, std::vector<size_t>{4});
        ASSERT_TRUE(reads.back().submit(env(), true));
    }
    EpollEvent* stall = channelOf(first);
    pthread_mutex_lock(&stall->mutex);
    writeAll(firstPair.fds[1], "1st!", 4);
    for (int fd : doomedPeers) {
        writeAll(fd, "gone", 4);
    }
    Records records(jvm, MAX_HARVEST);
    std::atomic<pid_t> tid{0};
    std::atomic<jint> got{-1};
    std::thread harvester([&] {
        tid = (pid_t)syscall(SYS_gettid);
        got = harvest(records, MAX_HARVEST, 30000);
    });
    EXPECT_TRUE(waitUntil([&] {
        return tid.load() != 0 && inspect(port().get()).harvests == 1 && currentSyscall(tid.load()) == SYS_futex;
    })) << "the harvest did not stall on the first channel";

    for (int i = 0; i <= TRIM_THRESHOLD; i++) {
        AIO(dispose)(env(), nullptr, doomed[i]);
    }
    Reclamation held = inspect(port().get());
    pthread_mutex_unlock(&stall->mutex);
    harvester.join();

    EXPECT_EQ(held.deferred.size(), (size_t)TRIM_COUNT);
    ASSERT_EQ(got.load(), 1);
    expectCompletion(records[0], first, 1, 0, 4);
    EXPECT_TRUE(records.untouched(1));
    EXPECT_TRUE(inspect(port().get()).deferred.empty());
    for (int i = TRIM_THRESHOLD + 1; i < doomedCount; i++) {
        AIO(dispose)(env(), nullptr, doomed[i]);
    }
    EXPECT_FALSE(jvm.pending());
}

// ---- Echo traffic -----------------------------------------------------------------------------

constexpr int kHarvesters = 8;
constexpr int kEchoChannels = 192;
constexpr int kDoomedChannels = 128;  // disposed during the traffic: enough for trims of the free list
constexpr int kPeers = 4;
constexpr int kRounds = 4;
constexpr size_t kMaxMessage = 6000;
constexpr size_t kReadSize = 2048;
constexpr jint kHarvestTimeout = 20;

unsigned char streamByte(int channel, uint64_t offset) {
    return (unsigned char)((offset * 131 + (offset >> 9) + (uint64_t)channel * 17) % 251);
}

// Failures seen on any thread; the first one's text is kept.
struct Failures {
    std::atomic<int> count{0};
    std::mutex mutex;
    std::string first;
    void add(const std::string& what) {
        if (count.fetch_add(1) == 0) {
            std::lock_guard<std::mutex> lock(mutex);
            first = what;
        }
    }
};

// The host's side of one channel. Every library call about its requests is made under `m`, as a
// host serialises its own use of a channel; the library's races are among the calls of
// different threads on the same channel record.
struct HostChannel {
    enum class Queued { None, Read, Write };

    std::mutex m;
    int index = 0;
    bool doomed = false;
    int fd = -1;
    int peer = -1;
    jlong handle = 0;
    Queued queued = Queued::None;
    int64_t queuedId = 0;
    bool disposing = false;
    bool disposed = false;
    std::vector<uint8_t> outcomes;  // per request: transfer completions plus successful cancels
    Iocb readIocb{1};
    Iocb writeIocb{1};
    std::vector<unsigned char> readBuffer = std::vector<unsigned char>(kReadSize);
    std::vector<unsigned char> echo;
    size_t echoSent = 0;
    uint64_t received = 0;
    uint64_t peerSent = 0;  // the peer's thread only, read after it has been joined
};

class ConcurrencyTest : public PortTest {
protected:
    int64_t newId(HostChannel& ch) {
        ch.outcomes.push_back(0);
        return ((int64_t)(ch.index + 1) << 32) | (int64_t)(ch.outcomes.size() - 1);
    }
    void settle(HostChannel& ch, int64_t id) {
        size_t seq = (size_t)(id & 0xFFFFFFFF);
        if ((id >> 32) != ch.index + 1 || seq >= ch.outcomes.size()) {
            failures.add("an outcome for a call id never issued on the channel");
            return;
        }
        ch.outcomes[seq]++;
    }
    // Takes n received bytes: checks their place in the stream and keeps them for the echo.
    bool takeReceived(HostChannel& ch, int64_t errorCode, int64_t n) {
        if (errorCode != 0 || n <= 0) {
            failures.add("read on channel " + std::to_string(ch.index) + " gave error " +
                         std::to_string(errorCode) + ", bytes " + std::to_string(n));
            return false;
        }
        for (int64_t k = 0; k < n; k++) {
            if (ch.readBuffer[(size_t)k] != streamByte(ch.index, ch.received + (uint64_t)k)) {
                failures.add("byte out of order on channel " + std::to_string(ch.index));
                return false;
            }
        }
        ch.received += (uint64_t)n;
        if (!ch.doomed) {
            ch.echo.assign(ch.readBuffer.begin(), ch.readBuffer.begin() + n);
            ch.echoSent = 0;
        }
        return true;
    }
    // Submits the channel's next request, and the next after every one that settles at once,
    // until one is queued. Nothing is queued on entry; ch.m held.
    void advance(HostChannel& ch) {
        for (int step = 0; step < 100000; step++) {
            bool writing = ch.echoSent < ch.echo.size();
            Iocb& io = writing ? ch.writeIocb : ch.readIocb;
            int64_t id = newId(ch);
            io->pIOChan = ch.handle;
            io->callId = id;
            if (writing) {
                io.setBuffer(0, ch.echo.data() + ch.echoSent, ch.echo.size() - ch.echoSent);
            } else {
                io.setBuffer(0, ch.readBuffer.data(), ch.readBuffer.size());
            }
            if (AIO(multiIO3)(env(), nullptr, io.address(), 0, 1, writing ? JNI_FALSE : JNI_TRUE, JNI_FALSE, 1,
                              JNI_FALSE) == JNI_TRUE) {
                ch.queued = writing ? HostChannel::Queued::Write : HostChannel::Queued::Read;
                ch.queuedId = id;
                return;
            }
            settle(ch, id);
            if (!(writing ? wrote(ch, io->errorCode, io->bytes) : takeReceived(ch, io->errorCode, io->bytes))) {
                return;
            }
        }
        failures.add("no request of channel " + std::to_string(ch.index) + " would queue");
    }
    bool wrote(HostChannel& ch, int64_t errorCode, int64_t n) {
        if (errorCode != 0 || n <= 0) {
            failures.add("echo write gave error " + std::to_string(errorCode));
            return false;
        }
        ch.echoSent += (size_t)n;
        return true;
    }
    void disposeNow(HostChannel& ch) {
        AIO(dispose)(env(), nullptr, ch.handle);
        ch.disposed = true;
    }
    // A completion that a harvest delivered; ch.m held.
    void complete(HostChannel& ch, IOCB* record) {
        if (record->completed != 1 || ch.queued == HostChannel::Queued::None || record->callId != ch.queuedId) {
            failures.add("unexpected completion on channel " + std::to_string(ch.index));
            return;
        }
        bool reading = ch.queued == HostChannel::Queued::Read;
        ch.queued = HostChannel::Queued::None;
        settle(ch, record->callId);
        bool ok = reading ? takeReceived(ch, record->errorCode, record->bytes)
                          : wrote(ch, record->errorCode, record->bytes);
        if (ch.disposing) {
            disposeNow(ch);
        } else if (ok) {
            advance(ch);
        }
    }
    // Withdraws what is queued; true when something was. ch.m held.
    bool withdraw(HostChannel& ch) {
        if (ch.queued == HostChannel::Queued::None) {
            return false;
        }
        if (AIO(cancel2)(env(), nullptr, ch.handle, ch.queuedId) != 0) {
            return false;  // a harvest has run it; its completion is on the way
        }
        settle(ch, ch.queuedId);
        ch.queued = HostChannel::Queued::None;
        return true;
    }

    void harvestUntilStopped(Records& records) {
        while (!stopHarvests.load()) {
            jint n = AIO(getioev3)(env(), nullptr, records.array(), MAX_HARVEST, kHarvestTimeout, port().handle);
            if (n < 0 || n > MAX_HARVEST || jvm.pending()) {
                failures.add("harvest returned " + std::to_string(n));
                return;
            }
            for (jint i = 0; i < n; i++) {
                auto found = byHandle.find(records[i]->pIOChan);
                if (found == byHandle.end()) {
                    failures.add("completion names no channel");
                    continue;
                }
                std::lock_guard<std::mutex> lock(found->second->m);
                complete(*found->second, records[i]);
                records[i]->completed = 0;
            }
            completions += n;
        }
    }

    // Sends kRounds messages on each of its channels and checks every echoed byte.
    void echoPeer(int peer) {
        std::mt19937 random(1234 + peer);
        std::vector<HostChannel*> mine;
        for (int i = peer; i < kEchoChannels; i += kPeers) {
            mine.push_back(&channels[i]);
        }
        std::vector<size_t> lengths(mine.size());
        std::vector<unsigned char> message;
        for (int round = 0; round < kRounds && failures.count.load() == 0; round++) {
            for (size_t k = 0; k < mine.size(); k++) {
                lengths[k] = 1 + random() % kMaxMessage;
                message.resize(lengths[k]);
                for (size_t j = 0; j < lengths[k]; j++) {
                    message[j] = streamByte(mine[k]->index, mine[k]->peerSent + j);
                }
                writeAll(mine[k]->peer, message.data(), message.size());
            }
            for (size_t k = 0; k < mine.size(); k++) {
                std::vector<unsigned char> echoed = readExactly(mine[k]->peer, lengths[k]);
                for (size_t j = 0; j < lengths[k]; j++) {
                    if (j >= echoed.size() || echoed[j] != streamByte(mine[k]->index, mine[k]->peerSent + j)) {
                        failures.add("echo of channel " + std::to_string(mine[k]->index) + " wrong at " +
                                     std::to_string(mine[k]->peerSent + j));
                        return;
                    }
                }
                mine[k]->peerSent += lengths[k];
            }
        }
    }

    // Keeps data flowing towards the doomed channels until they are all disposed.
    void feedDoomed() {
        std::vector<unsigned char> chunk(256);
        for (int pass = 0; pass < 20000 && !disposalsDone.load(); pass++) {
            for (int i = kEchoChannels; i < kEchoChannels + kDoomedChannels; i++) {
                HostChannel& ch = channels[i];
                for (size_t j = 0; j < chunk.size(); j++) {
                    chunk[j] = streamByte(ch.index, ch.peerSent + j);
                }
                ssize_t n = write(ch.peer, chunk.data(), chunk.size());
                if (n > 0) {
                    ch.peerSent += (uint64_t)n;
                }
            }
            feedPasses++;
            sched_yield();
        }
    }

    // Withdraws and disposes the doomed channels in one burst while their data are arriving, so that
    // trims free records that harvests in progress have events for.
    void disposeDoomed() {
        waitUntil([&] { return feedPasses.load() >= 3; });
        for (int i = kEchoChannels; i < kEchoChannels + kDoomedChannels; i++) {
            HostChannel& ch = channels[i];
            {
                std::lock_guard<std::mutex> lock(ch.m);
                ch.disposing = true;
                if (withdraw(ch) || ch.queued == HostChannel::Queued::None) {
                    disposeNow(ch);
                }
            }
        }
        disposalsDone = true;
    }

    // Cancels queued requests of echo channels at random and resubmits them.
    void cancelAtRandom() {
        std::mt19937 random(99);
        while (!stopCancels.load()) {
            HostChannel& ch = channels[random() % kEchoChannels];
            {
                std::lock_guard<std::mutex> lock(ch.m);
                if (ch.queued != HostChannel::Queued::None) {
                    int64_t neverIssued = ((int64_t)(ch.index + 1) << 32) | 0xFFFFFFFFLL;
                    if (AIO(cancel2)(env(), nullptr, ch.handle, neverIssued) != 1) {
                        failures.add("a cancel of an id never issued withdrew something");
                    }
                    if (withdraw(ch)) {
                        cancels++;
                        advance(ch);
                    }
                }
            }
            usleep(100);
        }
    }

    std::deque<HostChannel> channels;
    std::unordered_map<jlong, HostChannel*> byHandle;
    Failures failures;
    std::atomic<bool> stopHarvests{false};
    std::atomic<bool> stopCancels{false};
    std::atomic<bool> disposalsDone{false};
    std::atomic<int> feedPasses{0};
    std::atomic<long> completions{0};
    std::atomic<long> cancels{0};
};

TEST_F(ConcurrencyTest, EveryRequestGetsOneOutcomeAndEveryByteArrivesInOrder) {
    for (int i = 0; i < kEchoChannels + kDoomedChannels; i++) {
        DescriptorPair& pair = socketPair();
        channels.emplace_back();
        HostChannel& ch = channels.back();
        ch.index = i;
        ch.doomed = i >= kEchoChannels;
        ch.fd = pair.fds[0];
        ch.peer = pair.fds[1];
        ch.handle = port().channel(ch.fd);
        ASSERT_NE(ch.handle, 0);
        byHandle[ch.handle] = &ch;
        // A small send buffer so that echoes fill it and writes get queued too.
        int small = 4096;
        setsockopt(ch.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        if (ch.doomed) {
            fcntl(ch.peer, F_SETFL, O_NONBLOCK);
        }
        std::lock_guard<std::mutex> lock(ch.m);
        advance(ch);
    }
    std::vector<Records> records;
    records.reserve(kHarvesters);
    for (int h = 0; h < kHarvesters; h++) {
        records.emplace_back(jvm, MAX_HARVEST);
    }

    std::vector<std::thread> harvesters;
    for (int h = 0; h < kHarvesters; h++) {
        harvesters.emplace_back([this, &records, h] { harvestUntilStopped(records[h]); });
    }
    std::vector<std::thread> peers;
    for (int p = 0; p < kPeers; p++) {
        peers.emplace_back([this, p] { echoPeer(p); });
    }
    std::thread feeder([this] { feedDoomed(); });
    std::thread disposer([this] { disposeDoomed(); });
    std::thread canceller([this] { cancelAtRandom(); });

    for (std::thread& t : peers) {
        t.join();
    }
    disposer.join();
    feeder.join();
    stopCancels = true;
    canceller.join();
    stopHarvests = true;
    for (std::thread& t : harvesters) {
        t.join();
    }

    ASSERT_EQ(failures.count.load(), 0) << failures.first;
    EXPECT_FALSE(jvm.pending());
    EXPECT_TRUE(inspect(port().get()).deferred.empty());
    for (HostChannel& ch : channels) {
        SCOPED_TRACE("channel " + std::to_string(ch.index));
        std::lock_guard<std::mutex> lock(ch.m);
        if (!ch.disposed) {
            EXPECT_FALSE(ch.disposing) << "a completion promised by a failed cancel never came";
            EXPECT_TRUE(withdraw(ch) || ch.queued == HostChannel::Queued::None);
            disposeNow(ch);
        }
        size_t wrong = 0;
        for (uint8_t outcome : ch.outcomes) {
            wrong += outcome != 1;
        }
        EXPECT_EQ(wrong, 0u) << "requests without exactly one outcome, of " << ch.outcomes.size();
        if (!ch.doomed) {
            EXPECT_EQ(ch.received, ch.peerSent);
        } else {
            EXPECT_LE(ch.received, ch.peerSent);
        }
    }
    EXPECT_FALSE(jvm.pending());
    RecordProperty("completions", (int)completions.load());
    RecordProperty("cancels", (int)cancels.load());
    std::printf("completions %ld, successful random cancels %ld\n", completions.load(), cancels.load());
}

}  // namespace
