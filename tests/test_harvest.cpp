// Harvesting: aio_getioev3 waiting on a port, running queued transfers and writing completions.
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "completion_support.h"

namespace {

// Drives aio_getioev3 over real sockets and pipes and checks what it leaves in the completion
// records, the caller's array and the channel's own state. A typical test attaches one end of a
// pair, submits a request that cannot finish yet and so stays queued, makes the descriptor ready
// from the other end, then harvests. The order matters: data sent before the submit could let the
// transfer finish there, leaving nothing for the harvest to run. Parameterized suites derived from
// this fixture repeat that path over tables of limits, vector sizes, stream endings and events
// that match no request.
class HarvestTest : public PortTest {};

// ---- The call itself --------------------------------------------------------------------------

TEST_F(HarvestTest, TimeoutWithNothingReadyWritesNoRecord) {
    DescriptorPair& pair = socketPair();
    jlong chan = attach(pair.fds[0]);
    Request read(chan, 5, {16});
    // submit returning true means the request was queued; readPending is still 1 after the timeout
    // because nothing took it off the channel.
    ASSERT_TRUE(read.submit(env(), true));
    Records records(jvm, 4);
    // The array of record addresses is copied in once and written back once per call, even when
    // nothing completes. The counters are sampled just before the harvest so that the differences
    // belong to that call alone.
    int gets = jvm.longRegionGets();
    int sets = jvm.longRegionSets();

    EXPECT_EQ(harvest(records, 4, 20), 0);

    EXPECT_FALSE(jvm.pending());
    for (size_t i = 0; i < 4; i++) {
        EXPECT_TRUE(records.untouched(i)) << "record " << i;
    }
    EXPECT_EQ(jvm.longs(records.array()), records.addresses());
    EXPECT_EQ(jvm.longRegionGets(), gets + 1);
    EXPECT_EQ(jvm.longRegionSets(), sets + 1);
    EXPECT_EQ(channelOf(chan)->readPending, 1);
}

TEST_F(HarvestTest, QueuedReadCompletesIntoFirstRecord) {
    DescriptorPair& pair = socketPair();
    jlong chan = attach(pair.fds[0]);
    const int64_t id = (int64_t)0xF123456789ABCDEFull;  // both halves and the sign must survive
    Request read(chan, id, {7, 9});
    ASSERT_TRUE(read.submit(env(), true));
    // 12 bytes over buffers of 7 and 9 fill the first and put 5 in the second. A queued read
    // completes with what is there; it does not wait for all 16.
    auto payload = pattern(12, 3);
    writeAll(pair.fds[1], payload.data(), payload.size());
    Records records(jvm, 2);
    int gets = jvm.longRegionGets();
    int sets = jvm.longRegionSets();

    ASSERT_EQ(harvest(records), 1);

    expectCompletion(records[0], chan, id, 0, 12);
    EXPECT_TRUE(records.untouched(1));
    EXPECT_EQ(std::vector<unsigned char>(read.data.begin(), read.data.begin() + 12), payload);
    EXPECT_EQ(jvm.longRegionGets(), gets + 1);
    EXPECT_EQ(jvm.longRegionSets(), sets + 1);
    EXPECT_EQ(jvm.longs(records.array()), records.addresses());
    EpollEvent* c = channelOf(chan);
    // A completed read leaves the channel's read side empty: no pending count, no vector and a
    // vector count of zero, so the next read can be queued.
    EXPECT_EQ(c->readPending, 0);
    EXPECT_EQ(c->preadvec, nullptr);
    EXPECT_EQ(c->readveccount, 0);
    EXPECT_EQ(c->lastEvents & EPOLLIN, (uint32_t)EPOLLIN);
}

TEST_F(HarvestTest, SignalDuringWaitDoesNotEndTheCall) {
    SKIP_UNLESS_SYSCALLS_VISIBLE();
    // Static because a lambda that converts to a plain signal handler cannot capture; atomic
    // because the handler runs on the harvesting thread while this one polls the count.
    static std::atomic<int> signalsSeen{0};
    struct sigaction action{};
    struct sigaction previous{};
    action.sa_handler = [](int) { signalsSeen.fetch_add(1); };
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the library must restart the wait itself
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    DescriptorPair& pair = socketPair();
    jlong chan = attach(pair.fds[0]);
    Request read(chan, 21, {16});
    ASSERT_TRUE(read.submit(env(), true));
    Records records(jvm, 1);

    std::atomic<pid_t> tid{0};
    // Starts at -1, which neither a timeout (0) nor a completion (1) stores, so the value shows
    // whether the call has returned yet.
    std::atomic<jint> got{-1};
    // Checks between here and the join are EXPECT, not ASSERT: an early return would destroy a
    // joinable std::thread, which terminates the process.
    std::thread harvester([&] {
        tid = (pid_t)syscall(SYS_gettid);
        got = harvest(records, 1, 30000);
    });
    auto inWait = [&] { return inEpollWait(tid.load()); };
    // The counter outlives one run of the test, so the handler is detected by growth over this
    // value and not by comparison with zero.
    int before = signalsSeen.load();
    // The signal is sent only once the thread is seen inside epoll_wait. Sent earlier, it could be
    // handled before the wait began and interrupt nothing.
    bool waiting = waitUntil([&] { return tid.load() != 0 && inWait(); });
    EXPECT_TRUE(waiting) << "the harvesting thread never reached epoll_wait";
    // Directed at the one thread, since a signal sent to the whole process could be handled by
    // another thread and leave the wait undisturbed.
    pthread_kill(harvester.native_handle(), SIGUSR1);
    EXPECT_TRUE(waitUntil([&] { return signalsSeen.load() > before; })) << "the signal was not handled";
    EXPECT_TRUE(waitUntil(inWait)) << "the call did not wait again after the signal";
    EXPECT_EQ(got.load(), -1) << "the call returned on the signal";
    // Data are sent only after the second wait has been observed, so the completion has to come
    // from the restarted wait. Without them the call would run on towards its 30000 ms timeout.
    auto payload = pattern(16, 4);
    writeAll(pair.fds[1], payload.data(), payload.size());
    harvester.join();
    // The previous action is put back after the join, when the harvesting thread can no longer
    // receive the signal.
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_FALSE(jvm.pending());
    ASSERT_EQ(got.load(), 1);
    expectCompletion(records[0], chan, 21, 0, 16);
    EXPECT_EQ(read.data, payload);
}

TEST_F(HarvestTest, InvalidEpollDescriptorThrowsAndWritesNothing) {
    DescriptorPair& pair = socketPair();
    jlong chan = attach(pair.fds[0]);
    Request read(chan, 3, {8});
    ASSERT_TRUE(read.submit(env(), true));
    writeAll(pair.fds[1], "abcdefgh", 8);
    Records records(jvm, 2);
    // Duplicating and closing at once yields a number that was valid a moment ago and now names no
    // open descriptor, so epoll_wait fails with EBADF.
    int closed = dup(pair.fds[0]);
    close(closed);
    const int saved = port()->epollFd;
    port()->epollFd = closed;
    int sets = jvm.longRegionSets();

    EXPECT_EQ(harvest(records), 0);
    // Restored before the first ASSERT, which may leave the function early and would otherwise
    // leave the port holding the closed number.
    port()->epollFd = saved;

    ASSERT_TRUE(jvm.pending());
    Thrown thrown = jvm.last();
    EXPECT_EQ(thrown.className, hostExceptionClass.name);
    EXPECT_EQ(thrown.message, "Error getting IO epoll event");
    EXPECT_EQ(thrown.platformText, "Platform OS error");
    EXPECT_EQ(thrown.code, EBADF);
    // On failure the array is not written back at all, unlike a timeout, which still writes it
    // once.
    EXPECT_EQ(jvm.longRegionSets(), sets);
    EXPECT_TRUE(records.untouched(0));
    EXPECT_TRUE(records.untouched(1));
    EXPECT_EQ(jvm.longs(records.array()), records.addresses());
    EXPECT_EQ(channelOf(chan)->readPending, 1);
    jvm.clearPending();

    // The port works again once it has its descriptor back; the request was not lost.
    ASSERT_EQ(harvest(records), 1);
    expectCompletion(records[0], chan, 3, 0, 8);
}

TEST_F(HarvestTest, NullPortThrowsBadDescriptor) {
    Records records(jvm, 1);
    // The last two arguments are the timeout and the port handle, both 0 here. A null port gives
    // the same exception message and code as a port with a closed descriptor.
    EXPECT_EQ(AIO(getioev3)(env(), nullptr, records.array(), 1, 0, 0), 0);
    ASSERT_TRUE(jvm.pending());
    EXPECT_EQ(jvm.last().message, "Error getting IO epoll event");
    EXPECT_EQ(jvm.last().code, EBADF);
    EXPECT_TRUE(records.untouched(0));
    jvm.clearPending();
}

// Calls with no usable record are refused by epoll_wait itself (EINVAL); nothing is consumed.
struct UnusableCase {
    const char* name;
    jint count;
    // Together with count this sets how many records are usable: a count of 4 over an empty array
    // leaves none, and epoll_wait rejects a maximum below 1 with EINVAL.
    size_t arrayLength;
    bool nullArray;
};

class UnusableRecordsTest : public HarvestTest, public ::testing::WithParamInterface<UnusableCase> {};

// The data are in place before the refused call, so an event is ready when it fails. The harvest
// into a second, valid array then has to deliver that same read.
TEST_P(UnusableRecordsTest, ThrowsInvalidArgumentAndLeavesTheEventQueued) {
    const UnusableCase& c = GetParam();
    DescriptorPair& pair = socketPair();
    jlong chan = attach(pair.fds[0]);
    Request read(chan, 17, {8});
    ASSERT_TRUE(read.submit(env(), true));
    writeAll(pair.fds[1], "12345678", 8);
    Records records(jvm, c.arrayLength);
    Records good(jvm, 1);
    int sets = jvm.longRegionSets();

    jlongArray array = c.nullArray ? nullptr : records.array();
    EXPECT_EQ(AIO(getioev3)(env(), nullptr, array, c.count, 0, port().handle), 0);

    ASSERT_TRUE(jvm.pending());
    EXPECT_EQ(jvm.last().message, "Error getting IO epoll event");
    EXPECT_EQ(jvm.last().code, EINVAL);
    EXPECT_EQ(jvm.longRegionSets(), sets);
    for (size_t i = 0; i < c.arrayLength; i++) {
        EXPECT_TRUE(records.untouched(i));
    }
    // The pending exception is cleared before the port is used again, so the next harvest starts
    // without it.
    jvm.clearPending();
    ASSERT_EQ(harvest(good), 1);
    expectCompletion(good[0], chan, 17, 0, 8);
}

INSTANTIATE_TEST_SUITE_P(Harvest, UnusableRecordsTest,
                         ::testing::Values(UnusableCase{"CountZero", 0, 4, false},
                                           UnusableCase{"CountNegative", -3, 4, false},
                                           UnusableCase{"EmptyArray", 4, 0, false},
                                           UnusableCase{"NullArray", 4, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Capacity ---------------------------------------------------------------------------------

// `ready` channels with data under queued reads; a call gets `count` over `arrayLength` records.
struct CapacityCase {
    const char* name;
    size_t ready;
    size_t arrayLength;
    jint count;
    // The smallest of ready, arrayLength, count and a limit of 32 events per call: 40, 40, 40
    // gives 32; 5, 3, 10 gives 3; 6, 6, 2 gives 2.
    jint firstCall;
};

class CapacityTest : public HarvestTest, public ::testing::WithParamInterface<CapacityCase> {};

TEST_P(CapacityTest, TakesNoMoreThanTheUsableRecordsAndLeavesTheRestWithEpoll) {
    const CapacityCase& c = GetParam();
    // A deque does not move its existing elements when one is appended, so requests already queued
    // on their channels stay at the same address while the loop adds more.
    std::deque<Request> reads;
    // Call ids are looked up by channel because the test does not depend on the order in which
    // epoll hands over the ready channels.
    std::map<jlong, int64_t> idOf;
    std::set<jlong> expected;
    for (size_t i = 0; i < c.ready; i++) {
        DescriptorPair& pair = socketPair();
        jlong chan = attach(pair.fds[0]);
        reads.emplace_back(chan, (int64_t)(1000 + i), std::vector<size_t>{4});
        ASSERT_TRUE(reads.back().submit(env(), true));
        writeAll(pair.fds[1], "data", 4);
        idOf[chan] = 1000 + (int64_t)i;
        expected.insert(chan);
    }
    Records records(jvm, c.arrayLength);

    ASSERT_EQ(harvest(records, c.count), c.firstCall);
    EXPECT_FALSE(jvm.pending());
    std::set<jlong> seen;
    for (jint i = 0; i < c.firstCall; i++) {
        EXPECT_EQ(records[i]->completed, 1);
        EXPECT_EQ(records[i]->bytes, 4);
        EXPECT_EQ(records[i]->callId, idOf[records[i]->pIOChan]);
        seen.insert(records[i]->pIOChan);
    }
    for (size_t i = (size_t)c.firstCall; i < c.arrayLength; i++) {
        EXPECT_TRUE(records.untouched(i)) << "record " << i;
    }
    EXPECT_EQ(seen.size(), (size_t)c.firstCall);

    // The rest come with the following calls.
    for (int call = 0; call < 4 && seen.size() < expected.size(); call++) {
        records.reset();
        jint n = harvest(records, c.count, 1000);
        for (jint i = 0; i < n; i++) {
            // insert reports false for a channel seen in this or an earlier call, so a completion
            // delivered twice is caught even though the final set would look right.
            EXPECT_TRUE(seen.insert(records[i]->pIOChan).second) << "a channel completed twice";
        }
    }
    EXPECT_EQ(seen, expected);
}

INSTANTIATE_TEST_SUITE_P(Harvest, CapacityTest,
                         ::testing::Values(CapacityCase{"CountAboveCapacity", 40, 40, 40, 32},
                                           CapacityCase{"CountAboveArrayLength", 5, 3, 10, 3},
                                           CapacityCase{"CountBelowReady", 6, 6, 2, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Transfers --------------------------------------------------------------------------------

struct VectorCase {
    // Linux takes at most 1024 iovecs in one readv or writev, so 1024 is the largest vector a
    // single call can carry and 1025 is the first that does not fit.
    size_t buffers;
    bool read;
};

class VectorSizeTest : public HarvestTest, public ::testing::WithParamInterface<VectorCase> {};

TEST_P(VectorSizeTest, QueuedTransferMovesEveryByteInOrder) {
    const VectorCase& c = GetParam();
    DescriptorPair& pair = socketPair();
    jlong chan = attach(pair.fds[0]);
    Request request(chan, 77, variedLengths(c.buffers));
    auto bytes = pattern(request.data.size(), 9);
    size_t filled = 0;
    if (c.read) {
        ASSERT_TRUE(request.submit(env(), true));
        writeAll(pair.fds[1], bytes.data(), bytes.size());
    } else {
        // With the send buffer full, the write cannot move anything when submitted and is queued,
        // which leaves the transfer to the harvest.
        filled = fillSendBuffer(pair.fds[0], kSmallSendBuffer);
        std::copy(bytes.begin(), bytes.end(), request.data.begin());
        ASSERT_TRUE(request.submit(env(), false));
        // Draining exactly the filler makes the socket writable again and also clears the stream,
        // so the bytes read after the harvest are the request's own.
        ASSERT_EQ(readExactly(pair.fds[1], filled).size(), filled);
    }
    Records records(jvm, 1);

    ASSERT_EQ(harvest(records), 1);

    expectCompletion(records[0], chan, 77, 0, (int64_t)bytes.size());
    if (c.read) {
        EXPECT_EQ(request.data, bytes);
        EXPECT_EQ(channelOf(chan)->preadvec, nullptr);
    } else {
        EXPECT_EQ(readExactly(pair.fds[1], bytes.size()), bytes);
        EXPECT_EQ(channelOf(chan)->pwritevec, nullptr);
        EXPECT_EQ(channelOf(chan)->writePending, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Harvest, VectorSizeTest,
                         ::testing::Values(VectorCase{1, true}, VectorCase{1024, true}, VectorCase{1025, true},
                                           VectorCase{1, false}, VectorCase{1024, false},
                                           VectorCase{1025, false}),
                         [](const auto& info) {
                             return std::string(info.param.read ? "Read" : "Write") +
                                    std::to_string(info.param.buffers);
                         });

// A just-in-time read is queued without a destination, its buffer address being 0. The harvest
// supplies the spare buffer of the record that will report the completion, so the buffer is chosen
// when data arrive and not when the read is submitted.
TEST_F(HarvestTest, JustInTimeReadLandsInTheCompletionRecordsSpareBuffer) {
    DescriptorPair& pair = socketPair();
    jlong chan = attach(pair.fds[0]);
    Request read(chan, 61, {48});
    ASSERT_TRUE(read.submit(env(), true, true));
    EXPECT_EQ(read.iocb->buffers[0].address, 0);
    auto payload = pattern(40, 6);
    writeAll(pair.fds[1], payload.data(), payload.size());
    Records records(jvm, 1, 48);

    ASSERT_EQ(harvest(records), 1);

    // The final 1 is expected where the data went into the spare buffer. StreamEndTest expects 0
    // there, even for just-in-time reads, since no data arrived.
    expectCompletion(records[0], chan, 61, 0, 40, 1);
    EXPECT_EQ(std::vector<unsigned char>(records.spare(0), records.spare(0) + 40), payload);
    EXPECT_EQ(records[0]->buffers[0].address, ptrToHandle(records.spare(0)));
    // The length stays the buffer's size, 48, although 40 bytes came; the amount moved is reported
    // separately.
    EXPECT_EQ(records[0]->buffers[0].length, 48);
    EXPECT_EQ(channelOf(chan)->preadvec, nullptr);
}

// A queued read whose stream ends or breaks completes with the error; the read side is idle.
struct EndCase {
    const char* name;
    bool tcp;
    bool reset;  // the peer closes with SO_LINGER 0
    bool jit;
    int64_t errorCode;
};

class StreamEndTest : public HarvestTest, public ::testing::WithParamInterface<EndCase> {};

// The request is queued first and the peer closed afterwards, so the end of the stream is met by
// the harvest and not by the submit. The read still completes, with zero bytes and the error in
// its record, and its vector is released.
TEST_P(StreamEndTest, QueuedReadCompletesWithTheError) {
    const EndCase& c = GetParam();
    DescriptorPair& pair = c.tcp ? tcpPair() : socketPair();
    jlong chan = attach(pair.fds[0]);
    Request read(chan, 90, {32});
    ASSERT_TRUE(read.submit(env(), true, c.jit));
    if (c.reset) {
        // Lingering switched on with a time of zero makes close send a reset instead of an orderly
        // end, so the queued read fails with ECONNRESET.
        linger abort{1, 0};
        ASSERT_EQ(setsockopt(pair.fds[1], SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    }
    pair.closeEnd(1);
    Records records(jvm, 1, 32);

    ASSERT_EQ(harvest(records), 1);

    expectCompletion(records[0], chan, 90, c.errorCode, 0, 0);
    // The record still holds its spare buffer at full length after a failed just-in-time read, so
    // the buffer is neither lost nor marked as used.
    EXPECT_EQ(records[0]->buffers[0].address, ptrToHandle(records.spare(0)));
    EXPECT_EQ(records[0]->buffers[0].length, 32);
    EXPECT_EQ(channelOf(chan)->readPending, 0);
    EXPECT_EQ(channelOf(chan)->preadvec, nullptr);
}

// An orderly close gives ERROR_NOTHING_MOVED on both Unix and TCP sockets, as the read finds the
// end of the stream; only the reset cases carry the system's own error number.
INSTANTIATE_TEST_SUITE_P(Harvest, StreamEndTest,
                         ::testing::Values(EndCase{"UnixPeerClosed", false, false, false, ERROR_NOTHING_MOVED},
                                           EndCase{"UnixPeerClosedJustInTime", false, false, true,
                                                   ERROR_NOTHING_MOVED},
                                           EndCase{"TcpPeerClosed", true, false, false, ERROR_NOTHING_MOVED},
                                           EndCase{"TcpReset", true, true, false, ECONNRESET},
                                           EndCase{"TcpResetJustInTime", true, true, true, ECONNRESET}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Events that complete nothing -------------------------------------------------------------

TEST_F(HarvestTest, EventOfARetiredChannelYieldsNothingWhileTheOthersAreHandled) {
    DescriptorPair& gone = socketPair();
    jlong retired = attach(gone.fds[0]);
    retire(retired);
    EpollEvent* record = channelOf(retired);
    ASSERT_EQ(record->magic, CHANNEL_DISPOSED);
    // Kept to show that the later event does not change the retired record, which stays readable
    // after retire and is recognized by its magic value.
    const uint32_t eventsBefore = record->events;

    DescriptorPair& live = socketPair();
    jlong chan = attach(live.fds[0]);
    Request read(chan, 31, {16});
    ASSERT_TRUE(read.submit(env(), true));

    // A ready descriptor whose events name the retired record, ahead of the live channel's.
    DescriptorPair& stray = pipePair();
    writeAll(stray.fds[1], "x", 1);
    // The pipe's read end is registered with the retired channel's handle as event data, so its
    // unread byte raises an event for a channel that no longer takes part.
    registerByHand(EPOLL_CTL_ADD, stray.fds[0], retired, EPOLLIN | EPOLLET);
    writeAll(live.fds[1], "live", 4);
    Records records(jvm, 2);

    ASSERT_EQ(harvest(records), 1);

    // The retired channel's event comes first but uses up no record, so the live completion lands
    // at index 0 and the second record stays untouched.
    expectCompletion(records[0], chan, 31, 0, 4);
    EXPECT_TRUE(records.untouched(1));
    EXPECT_EQ(record->magic, CHANNEL_DISPOSED);
    EXPECT_EQ(record->events, eventsBefore);
    registerByHand(EPOLL_CTL_DEL, stray.fds[0], retired, 0);
}

TEST_F(HarvestTest, WouldBlockKeepsTheRequestQueuedAndTheRecordForTheNextCompletion) {
    // Three channels ready in this order: B, then A on a readiness edge without data, then C.
    DescriptorPair& pairA = socketPair();
    DescriptorPair& pairB = socketPair();
    DescriptorPair& pairC = socketPair();
    jlong a = attach(pairA.fds[0]);
    jlong b = attach(pairB.fds[0]);
    jlong c = attach(pairC.fds[0]);
    Request readA(a, 1, {32});
    Request readB(b, 2, {32});
    Request readC(c, 3, {32});
    // A is the just-in-time read: its attempt borrows a spare buffer from a record, which has to
    // be undone when no data are found.
    ASSERT_TRUE(readA.submit(env(), true, true));
    ASSERT_TRUE(readB.submit(env(), true));
    ASSERT_TRUE(readC.submit(env(), true));
    writeAll(pairB.fds[1], "bb", 2);
    DescriptorPair& stray = pipePair();
    writeAll(stray.fds[1], "x", 1);
    // The pipe's byte raises an event carrying A's handle while A's own socket is empty, so the
    // harvest tries the read and finds it would block. Registering it between the writes to B and
    // C puts that event in the middle.
    registerByHand(EPOLL_CTL_ADD, stray.fds[0], a, EPOLLIN | EPOLLET);
    writeAll(pairC.fds[1], "ccc", 3);
    Records records(jvm, 3, 32);

    ASSERT_EQ(harvest(records), 2);

    expectCompletion(records[0], b, 2, 0, 2);
    // C takes index 1, the record that A's failed attempt had been using, so completions stay
    // contiguous and the count of 2 covers them.
    expectCompletion(records[1], c, 3, 0, 3);
    EXPECT_TRUE(records.untouched(2));
    EpollEvent* chanA = channelOf(a);
    EXPECT_EQ(chanA->readPending, 1);
    ASSERT_NE(chanA->preadvec, nullptr);
    // A null base marks a read still waiting for a buffer. Left pointing at the spare buffer, a
    // later read for A could write into a record that now belongs to C.
    EXPECT_EQ(chanA->preadvec[0].iov_base, nullptr) << "the spare buffer was not given back";
    EXPECT_EQ(chanA->readCallId, 1);
    // The stray registration goes before the next harvest, so the event that completes A can only
    // come from its own socket.
    registerByHand(EPOLL_CTL_DEL, stray.fds[0], a, 0);

    // When its data come, A completes into the spare buffer of the record that receives it.
    records.reset();
    writeAll(pairA.fds[1], "aaaa", 4);
    ASSERT_EQ(harvest(records), 1);
    expectCompletion(records[0], a, 1, 0, 4, 1);
    EXPECT_EQ(std::string((char*)records.spare(0), 4), "aaaa");
}

// One event yields at most one completion here: the read is taken, and the write stays queued
// until the registration is renewed and its readiness is reported again.
TEST_F(HarvestTest, ReadAndWriteBothReadyCompleteTheReadNowAndTheWriteAfterTheRearm) {
    DescriptorPair& pair = socketPair();
    jlong chan = attach(pair.fds[0]);
    size_t filled = fillSendBuffer(pair.fds[0], kSmallSendBuffer);
    Request write(chan, 8, {100});
    auto outgoing = pattern(100, 2);
    std::copy(outgoing.begin(), outgoing.end(), write.data.begin());
    ASSERT_TRUE(write.submit(env(), false));
    Request read(chan, 9, {64});
    ASSERT_TRUE(read.submit(env(), true));
    EXPECT_EQ(registeredMask(epollFd(), pair.fds[0]), MASK_READ_WRITE | kAlwaysReported);
    // Draining the filler makes the socket writable and the next line makes it readable, both
    // before the harvest, so a single event carries the two directions.
    ASSERT_EQ(readExactly(pair.fds[1], filled).size(), filled);
    writeAll(pair.fds[1], "incoming", 8);
    Records records(jvm, 2);

    ASSERT_EQ(harvest(records), 1);
    expectCompletion(records[0], chan, 9, 0, 8);
    EXPECT_TRUE(records.untouched(1));
    EpollEvent* c = channelOf(chan);
    EXPECT_EQ(c->lastEvents & (EPOLLIN | EPOLLOUT), (uint32_t)(EPOLLIN | EPOLLOUT));
    EXPECT_EQ(c->writePending, 1);
    // Write readiness was not used by this call, but it is not unrequested either, because a write
    // is queued for it.
    EXPECT_EQ(c->unrequested, 0);
    EXPECT_EQ(registeredMask(epollFd(), pair.fds[0]), MASK_READ_WRITE | kAlwaysReported);

    records.reset();
    // Nothing happens on the socket between the two calls, so the write can complete only if the
    // first call arranged for its readiness to be reported again.
    ASSERT_EQ(harvest(records), 1);
    expectCompletion(records[0], chan, 8, 0, 100);
    EXPECT_EQ(c->writePending, 0);
    EXPECT_EQ(readExactly(pair.fds[1], 100), outgoing);
}

// Readiness with no request of its direction queued: noted in `unrequested`; unused write
// readiness drops EPOLLOUT from the registration.
struct UnusedCase {
    const char* name;
    bool readQueued;
    bool writeKept;   // else the queued write is cancelled before its readiness comes
    bool peerWrites;  // read readiness as well
    jint completions;
    // Compared only when completions is 1; the rows without a completion leave it 0.
    int64_t completedId;
    uint16_t unrequested;
    uint32_t mask;
    int16_t readPendingAfter;
};

class UnusedReadinessTest : public HarvestTest, public ::testing::WithParamInterface<UnusedCase> {};

// Each row fills the send buffer and queues a write so that EPOLLOUT gets registered. Cancelling
// that write leaves the registration in place, which is how write readiness can arrive with no
// request behind it.
TEST_P(UnusedReadinessTest, IsNotedAndTheRegistrationFollows) {
    const UnusedCase& c = GetParam();
    DescriptorPair& pair = socketPair();
    jlong chan = attach(pair.fds[0]);
    size_t filled = fillSendBuffer(pair.fds[0], kSmallSendBuffer);
    Request write(chan, 7, {32});
    ASSERT_TRUE(write.submit(env(), false));
    if (!c.writeKept) {
        ASSERT_EQ(AIO(cancel2)(env(), nullptr, chan, 7), 0);
    }
    Request read(chan, 3, {32});
    if (c.readQueued) {
        ASSERT_TRUE(read.submit(env(), true));
    }
    ASSERT_EQ(readExactly(pair.fds[1], filled).size(), filled);
    if (c.peerWrites) {
        writeAll(pair.fds[1], "peer", 4);
    }
    EpollEvent* record = channelOf(chan);
    // Cleared so that the bits seen afterwards come from this harvest. Rows with no completion
    // would otherwise look the same whether the event was handled or never came.
    record->lastEvents = 0;
    Records records(jvm, 2);

    ASSERT_EQ(harvest(records), c.completions);

    uint32_t expectedEvents = EPOLLOUT | (c.peerWrites ? EPOLLIN : 0);
    EXPECT_EQ(record->lastEvents & (EPOLLIN | EPOLLOUT), expectedEvents) << "the event was not handled";
    if (c.completions == 1) {
        EXPECT_EQ(records[0]->callId, c.completedId);
        EXPECT_EQ(records[0]->errorCode, 0);
    }
    EXPECT_TRUE(records.untouched((size_t)c.completions));
    EXPECT_EQ(record->unrequested, c.unrequested);
    EXPECT_EQ(registeredMask(epollFd(), pair.fds[0]), c.mask | kAlwaysReported);
    EXPECT_EQ(record->readPending, c.readPendingAfter);
    EXPECT_EQ(record->writePending, 0);
}

// Only unused write readiness narrows the registration. In the second row read 3 completes and
// EPOLLOUT is dropped; in the last, write 7 completes, the unused read readiness is noted and the
// mask stays MASK_READ_WRITE. In the third both directions are noted, yet EPOLLIN is kept.
INSTANTIATE_TEST_SUITE_P(
    Harvest, UnusedReadinessTest,
    ::testing::Values(
        UnusedCase{"WriteReadinessAlone", true, false, false, 0, 0, UNREQUESTED_WRITE, MASK_READ, 1},
        UnusedCase{"WriteReadinessBesideAQueuedRead", true, false, true, 1, 3, UNREQUESTED_WRITE, MASK_READ, 0},
        UnusedCase{"BothWithNothingQueued", false, false, true, 0, 0, UNREQUESTED_READ | UNREQUESTED_WRITE,
                   MASK_READ, 0},
        UnusedCase{"ReadReadinessBesideAQueuedWrite", false, true, true, 1, 7, UNREQUESTED_READ,
                   MASK_READ_WRITE, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A hang-up with no readiness: a completion with 107 for the read side's call id if non-zero,
// else the write side's; at every such event, with both requests left queued.
struct HangupCase {
    const char* name;
    bool readQueued;
    int64_t readId;
    bool writeQueued;
    int64_t writeId;
    // Id 0 counts as no id: a read with 0 beside write 7 reports 7, 5 beside 7 reports 5, and a
    // request with id 0 alone reports nothing although it is queued.
    int64_t reportedId;  // -1: no completion
};

class HangupTest : public HarvestTest, public ::testing::WithParamInterface<HangupCase> {};

TEST_P(HangupTest, ReportsTheQueuedRequestAndLeavesItQueued) {
    const HangupCase& c = GetParam();
    DescriptorPair& pair = socketPair();
    jlong chan = attach(pair.fds[0]);
    // Declared outside the branches so that a queued request outlives the harvests below, while a
    // side with nothing queued gets no Request at all.
    std::optional<Request> write;
    std::optional<Request> read;
    if (c.writeQueued) {
        fillSendBuffer(pair.fds[0], kSmallSendBuffer);
        write.emplace(chan, c.writeId, std::vector<size_t>{16});
        ASSERT_TRUE(write->submit(env(), false));
    }
    if (c.readQueued) {
        read.emplace(chan, c.readId, std::vector<size_t>{16});
        ASSERT_TRUE(read->submit(env(), true));
    }
    // From here on only hang-ups and errors reach the port.
    registerByHand(EPOLL_CTL_MOD, pair.fds[0], chan, EPOLLET);
    // Shutting down both directions at the peer raises EPOLLHUP at this end, which epoll reports
    // whether or not it was asked for.
    ASSERT_EQ(shutdown(pair.fds[1], SHUT_RDWR), 0);
    EpollEvent* record = channelOf(chan);

    // Two rounds show that the report does not consume the request: the second hang-up yields the
    // same completion, with the pending counts and vectors unchanged.
    for (int event = 0; event < 2; event++) {
        SCOPED_TRACE("event " + std::to_string(event));
        record->lastEvents = 0;
        Records records(jvm, 2);
        jint n = harvest(records);
        EXPECT_EQ(record->lastEvents, (uint32_t)EPOLLHUP) << "the hang-up was not handled alone";
        if (c.reportedId >= 0) {
            ASSERT_EQ(n, 1);
            expectCompletion(records[0], chan, c.reportedId, ERROR_NOTHING_MOVED, 0);
            EXPECT_TRUE(records.untouched(1));
        } else {
            EXPECT_EQ(n, 0);
            EXPECT_TRUE(records.untouched(0));
        }
        EXPECT_EQ(record->readPending, c.readQueued ? 1 : 0);
        EXPECT_EQ(record->writePending, c.writeQueued ? 1 : 0);
        EXPECT_EQ(record->preadvec != nullptr, c.readQueued);
        EXPECT_EQ(record->pwritevec != nullptr, c.writeQueued);
        registerByHand(EPOLL_CTL_MOD, pair.fds[0], chan, EPOLLET);  // report the hang-up again
    }
}

INSTANTIATE_TEST_SUITE_P(Harvest, HangupTest,
                         ::testing::Values(HangupCase{"ReadIdZeroWriteSeven", true, 0, true, 7, 7},
                                           HangupCase{"ReadFiveWriteSeven", true, 5, true, 7, 5},
                                           HangupCase{"ReadFiveAlone", true, 5, false, 0, 5},
                                           HangupCase{"ReadIdZeroAlone", true, 0, false, 0, -1},
                                           HangupCase{"WriteSevenAlone", false, 0, true, 7, 7},
                                           HangupCase{"WriteIdZeroAlone", false, 0, true, 0, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
