// aio_multiIO3 and batchIO as seen from the C library: which transfer calls they make, the epoll
// calls of queueing, every allocation and free, and failed allocations.
#include "interpose.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support.h"

namespace {

// Each test puts a socket into a known state, makes one library call while a Recorder is alive,
// and compares the recorded calls with the expected ones. The state decides the path: waiting data
// or room to send lets a request finish at once, while an empty socket or a filled send buffer
// makes it queue. Setup traffic comes before the Recorder, so that it stays out of the counts. The
// multiIO3 tests share the fixture's port, socket pair and channel and look straight into the
// channel record through chan. The batchIO tests need only a descriptor and an iovec array.
constexpr int64_t kUnset = 0x5EED5EED5EED5EED;

// Keeps call order, so one comparison checks both how many calls were made and how large each was.
std::vector<long> counts(const std::vector<CallRecord>& records) {
    std::vector<long> out;
    for (const CallRecord& r : records) {
        out.push_back(r.count);
    }
    return out;
}

// Buffers of one byte each over one block.
struct Buffers {
    // The spare byte keeps the vector non-empty when count is 0.
    explicit Buffers(size_t count) : bytes(count + 1, 0x5A) {}
    // Stores raw addresses into bytes, so the Buffers object must outlive any request that may
    // still transfer into or out of it.
    void attach(Iocb& iocb, size_t count) {
        for (size_t k = 0; k < count; k++) {
            iocb.setBuffer(k, bytes.data() + k, 1);
        }
    }
    std::vector<unsigned char> bytes;
};

class InterposedSubmit : public LibraryTest {
protected:
    // The order matters: the port needs the initialised library, and the channel needs both the
    // port and an open descriptor.
    void SetUp() override {
        LibraryTest::SetUp();
        // A write to a socket whose peer is closed would otherwise end the whole test process with
        // a signal instead of returning EPIPE.
        signal(SIGPIPE, SIG_IGN);
        port.emplace(env());
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        handle = port->channel(fds[0]);
        ASSERT_NE(handle, 0);
        chan = channelOf(handle);
    }
    // Undoes SetUp in reverse: the channel goes while its descriptor and port still exist, and the
    // port goes before the base class shuts the library down.
    void TearDown() override {
        // An exception left over from the test body would otherwise be blamed on dispose by the
        // check below.
        jvm.clearPending();
        AIO(dispose)(env(), nullptr, handle);
        EXPECT_FALSE(jvm.pending()) << "dispose threw";
        close(fds[0]);
        close(fds[1]);
        port.reset();
        LibraryTest::TearDown();
    }

    // Builds an IOCB of count one-byte buffers, so the bytes moved by a full transfer equal the
    // buffer count.
    Iocb request(Buffers& buffers, size_t count, int64_t callId) {
        // Leaves room for one descriptor even when count is 0.
        Iocb iocb(std::max<size_t>(count, 1));
        iocb->pIOChan = handle;
        iocb->callId = callId;
        // The outcome fields start with a value that no transfer here produces, so a 0 seen later
        // must have been written by the library.
        iocb->errorCode = kUnset;
        iocb->bytes = kUnset;
        iocb->jitBufferUsed = kUnset;
        iocb->completed = kUnset;
        buffers.attach(iocb, count);
        return iocb;
    }

    // Returns true when the request was queued. False means either that it finished at once or
    // that it threw, so callers expecting a failure must also look at jvm.pending().
    jboolean submit(Iocb& iocb, jint count, jboolean isRead, jboolean forceQueue = 0, jlong waitAllowed = 1,
                    jboolean useJITBuffer = 0) {
        return AIO(multiIO3)(env(), nullptr, iocb.address(), 0, count, isRead, forceQueue, waitAllowed,
                             useJITBuffer);
    }

    // Makes the peer's data readable on our side.
    void peerSends(size_t length) {
        std::vector<unsigned char> data = pattern(length);
        writeAll(fds[1], data.data(), data.size());
    }

    // Optional because a Port can be made only after the library is initialised and must be closed
    // before shutdown, which is neither the fixture's construction nor its destruction.
    std::optional<Port> port;
    int fds[2] = {-1, -1};
    jlong handle = 0;
    // The library's own record behind handle, not a copy: tests read its pending flags and arrays,
    // and some write to it.
    EpollEvent* chan = nullptr;
};

// ---- The immediate path ---------------------------------------------------------------------

struct ImmediateCase {
    // Also the number of bytes a full transfer moves, as each buffer holds one byte.
    jint count;
    std::vector<long> vectoredCalls;  // iovec counts of the readv/writev calls; empty: read/write
};

class ImmediateCalls : public InterposedSubmit,
                       public ::testing::WithParamInterface<std::tuple<ImmediateCase, bool>> {};

// The peer sends exactly count bytes before a read, and a new socket has room for a write, so the
// request completes within the call. It must then use only its own direction's functions and leave
// epoll alone.
TEST_P(ImmediateCalls, TransferCallsAndAllocations) {
    const ImmediateCase& c = std::get<0>(GetParam());
    bool reading = std::get<1>(GetParam());
    if (reading) {
        peerSends((size_t)c.count);
    }
    Buffers buffers((size_t)c.count);
    Iocb iocb = request(buffers, (size_t)c.count, 1);

    Recorder recorder;
    jboolean queued = submit(iocb, c.count, reading ? 1 : 0);
    std::vector<CallRecord> single = recorder.calls(reading ? Call::Read : Call::Write);
    std::vector<CallRecord> vectored = recorder.calls(reading ? Call::Readv : Call::Writev);
    std::vector<CallRecord> mallocs = recorder.calls(Call::Malloc);
    std::vector<CallRecord> frees = recorder.calls(Call::Free);
    size_t epollCalls = recorder.count(Call::EpollCtl);
    size_t otherDirection = recorder.count(reading ? Call::Write : Call::Read) +
                            recorder.count(reading ? Call::Writev : Call::Readv);

    EXPECT_FALSE(queued);
    // A request with no buffers still makes one vectored call of 0 entries and ends with errorCode
    // 107 and 0 bytes; the other counts end with errorCode 0.
    EXPECT_EQ(iocb->errorCode, c.count == 0 ? 107 : 0);
    EXPECT_EQ(iocb->bytes, c.count);
    EXPECT_EQ(counts(vectored), c.vectoredCalls);
    // An empty list stands for the one-buffer case, which goes through plain read or write instead
    // of the vectored call.
    if (c.vectoredCalls.empty()) {
        ASSERT_EQ(single.size(), 1u);
        EXPECT_EQ(single[0].fd, fds[0]);
        EXPECT_EQ(single[0].count, 1) << "the one buffer's length";
    } else {
        EXPECT_TRUE(single.empty());
        for (const CallRecord& r : vectored) {
            EXPECT_EQ(r.fd, fds[0]);
        }
    }
    EXPECT_EQ(otherDirection, 0u);
    EXPECT_EQ(epollCalls, 0u);
    // Counts 10 and 11 lie on either side of this limit. With 16-byte iovecs, as on 64-bit Linux,
    // 11 buffers need one block of 176 bytes, which must be freed before the call returns.
    if (c.count <= STACK_IOVECS) {
        EXPECT_TRUE(mallocs.empty()) << "up to ten buffers use the stack";
        EXPECT_TRUE(frees.empty());
    } else {
        ASSERT_EQ(mallocs.size(), 1u);
        EXPECT_EQ(mallocs[0].count, (long)(sizeof(struct iovec) * (size_t)c.count));
        ASSERT_EQ(frees.size(), 1u);
        EXPECT_EQ(frees[0].ptr, mallocs[0].ptr);
    }
}

// Counts above 1024 show the split into batches: 1025 becomes calls of 1024 and 1, and 2048
// becomes two of 1024. Each count runs in both directions, giving names such as Read_1025.
INSTANTIATE_TEST_SUITE_P(Counts, ImmediateCalls,
                         ::testing::Combine(::testing::Values(ImmediateCase{0, {0}}, ImmediateCase{1, {}},
                                                              ImmediateCase{2, {2}}, ImmediateCase{10, {10}},
                                                              ImmediateCase{11, {11}}, ImmediateCase{1024, {1024}},
                                                              ImmediateCase{1025, {1024, 1}},
                                                              ImmediateCase{2048, {1024, 1024}}),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<1>(info.param) ? "Read_" : "Write_") +
                                    std::to_string(std::get<0>(info.param).count);
                         });

// ---- The queued path ------------------------------------------------------------------------

class QueuedAllocation : public InterposedSubmit,
                         public ::testing::WithParamInterface<std::tuple<jint, bool>> {};

// A queued request needs its iovecs after the call returns, so they must end up on the heap.
// Counts 1 and 10 start on the stack and are copied, 11 and 1025 start on the heap, and both ways
// must show one malloc and no free.
TEST_P(QueuedAllocation, OneHeapArrayHandedToTheChannel) {
    jint count = std::get<0>(GetParam());
    bool reading = std::get<1>(GetParam());
    // A read blocks by itself because the peer has sent nothing; a write blocks only once the send
    // buffer is full. The fill expects EAGAIN, so it relies on fds[0] being non-blocking by now,
    // which SetUp does not arrange itself.
    if (!reading) {
        fillSendBuffer(fds[0]);
    }
    Buffers buffers((size_t)count);
    Iocb iocb = request(buffers, (size_t)count, 1);

    Recorder recorder;
    jboolean queued = submit(iocb, count, reading ? 1 : 0);
    std::vector<CallRecord> mallocs = recorder.calls(Call::Malloc);
    size_t frees = recorder.count(Call::Free);

    ASSERT_TRUE(queued);
    ASSERT_EQ(mallocs.size(), 1u) << "the stack array is copied once; a heap array is kept";
    EXPECT_EQ(mallocs[0].count, (long)(sizeof(struct iovec) * (size_t)count));
    EXPECT_EQ(frees, 0u);
    // The channel must hold the very block that was allocated, in the field of the request's
    // direction.
    EXPECT_EQ(reading ? (void*)chan->preadvec : (void*)chan->pwritevec, mallocs[0].ptr);
}

INSTANTIATE_TEST_SUITE_P(Counts, QueuedAllocation,
                         ::testing::Combine(::testing::Values(1, 10, 11, 1025), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<1>(info.param) ? "Read_" : "Write_") +
                                    std::to_string(std::get<0>(info.param));
                         });

// A request finding its direction's slot taken is refused before its attempt: no transfer, no
// epoll call, and the queued request keeps its array. (The fake JVM allocates for the exception, so
// allocations are judged by the queued array alone.)
TEST_F(InterposedSubmit, RequestForATakenSlotMakesNoCall) {
    for (bool reading : {true, false}) {
        SCOPED_TRACE(reading ? "read" : "write");
        if (!reading) {
            fillSendBuffer(fds[0]);
        }
        Buffers first(11);
        Buffers second(3);
        // Gives the four requests the ids 1 to 4, so the cancel below can only mean the first
        // request of its direction.
        int64_t firstId = reading ? 1 : 3;
        Iocb firstIocb = request(first, 11, firstId);
        Iocb secondIocb = request(second, 3, firstId + 1);
        ASSERT_TRUE(submit(firstIocb, 11, reading ? 1 : 0));
        void* firstArray = reading ? (void*)chan->preadvec : (void*)chan->pwritevec;
        // With data waiting, the second read could succeed if it were tried, so the absence of
        // transfers shows that the taken slot alone stopped it.
        if (reading) {
            peerSends(3);
        }

        Recorder recorder;
        EXPECT_FALSE(submit(secondIocb, 3, reading ? 1 : 0));
        size_t transfers = recorder.count(Call::Read) + recorder.count(Call::Readv) + recorder.count(Call::Write) +
                           recorder.count(Call::Writev);
        std::vector<CallRecord> frees = recorder.calls(Call::Free);
        size_t epollCalls = recorder.count(Call::EpollCtl);

        EXPECT_EQ(jvm.last().message, reading ? "Read already queued on this channel" : "Write already queued on this channel");
        jvm.clearPending();
        EXPECT_EQ(transfers, 0u);
        EXPECT_EQ(epollCalls, 0u);
        EXPECT_TRUE(std::none_of(frees.begin(), frees.end(), [&](const CallRecord& r) { return r.ptr == firstArray; }));
        EXPECT_EQ(reading ? (void*)chan->preadvec : (void*)chan->pwritevec, firstArray);
        // Succeeds only if the first request is still queued under its id, and empties the slot
        // before the buffers and IOCBs of this round are destroyed.
        ASSERT_EQ(AIO(cancel2)(env(), nullptr, handle, firstId), 0);
    }
}

// A refused registration releases the request's array at once.
TEST_F(InterposedSubmit, RefusedRegistrationFreesTheArray) {
    struct {
        bool reading;
        jint count;
    } cases[] = {{true, 1}, {true, 11}, {false, 1}, {false, 11}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.reading ? "read " : "write ") << c.count);
        char path[] = "/tmp/asyncio_interpose_XXXXXX";
        // mkstemp opens the file for reading and writing, so it is closed and reopened for the
        // opposite direction only. Unlinking right after the open leaves no file behind, whatever
        // the outcome.
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        fd = open(path, c.reading ? O_WRONLY : O_RDONLY);  // the attempt fails with EBADF
        unlink(path);
        ASSERT_GE(fd, 0);
        jlong fileChannel = port->channel(fd);
        Buffers buffers((size_t)c.count);
        // Has room for the largest count in the table, so one size serves all the cases.
        Iocb iocb(11);
        iocb->pIOChan = fileChannel;
        buffers.attach(iocb, (size_t)c.count);

        Recorder recorder;
        // Passes 1 for forceQueue, unlike the other tests, which use the default of 0.
        jboolean queued = AIO(multiIO3)(env(), nullptr, iocb.address(), 0, c.count, c.reading ? 1 : 0, 1, 1, 0);
        std::vector<CallRecord> mallocs = recorder.calls(Call::Malloc);
        std::vector<CallRecord> frees = recorder.calls(Call::Free);
        std::vector<CallRecord> epoll = recorder.calls(Call::EpollCtl);

        EXPECT_FALSE(queued);
        EXPECT_TRUE(jvm.pending());
        jvm.clearPending();
        ASSERT_EQ(epoll.size(), 1u);
        EXPECT_EQ(epoll[0].op, EPOLL_CTL_ADD);
        EXPECT_EQ(epoll[0].result, -1);
        // The fake JVM allocates for the exception; the iovec array is the first block.
        ASSERT_GE(mallocs.size(), 1u);
        EXPECT_EQ(mallocs[0].count, (long)(sizeof(struct iovec) * (size_t)c.count));
        // Looks for the array's address among all the frees, since the number of frees may include
        // blocks that are not the library's.
        EXPECT_TRUE(std::any_of(frees.begin(), frees.end(), [&](const CallRecord& r) { return r.ptr == mallocs[0].ptr; }))
            << "the array of the refused request was not freed";
        AIO(dispose)(env(), nullptr, fileChannel);
        EXPECT_FALSE(jvm.pending());
        close(fd);
    }
}

// ---- Epoll calls of queueing ----------------------------------------------------------------

enum class Step { QueueRead, QueueWrite, CancelRead, CancelWrite, MarkWritePending, ClearWritePending };

// One action and the single epoll_ctl call it may cause, with mask being the events passed to that
// call.
struct StepCalls {
    Step step;
    int op;  // 0: no epoll call
    uint32_t mask;
};

// The steps run in order on one channel, so each starts from the registration and pending state
// left by those before it.
struct EpollSequence {
    const char* name;
    std::vector<StepCalls> steps;
};

class EpollCalls : public InterposedSubmit, public ::testing::WithParamInterface<EpollSequence> {};

// The first queued request of either direction adds the descriptor. After that a read makes no
// epoll call, while a write modifies the registration even if the mask was already the same.
TEST_P(EpollCalls, OnlyTheFirstQueuedRequestAddsAndWritesModify) {
    // Makes every write submitted below queue; reads queue because the peer never sends.
    fillSendBuffer(fds[0]);
    Buffers readBuffers(2);
    Buffers writeBuffers(2);
    // The ids use all 64 bits, and the write's is negative as an int64_t, so a cancel that cut or
    // changed an id would not find its request.
    Iocb readIocb = request(readBuffers, 2, 0x0123456789ABCDEF);
    Iocb writeIocb = request(writeBuffers, 2, (int64_t)0xFEDCBA9876543210ull);
    int index = 0;
    for (const StepCalls& s : GetParam().steps) {
        SCOPED_TRACE(testing::Message() << "step " << index++);
        // A new recorder for each step, so a call is charged to the step that made it.
        Recorder recorder;
        switch (s.step) {
            case Step::QueueRead:
                EXPECT_TRUE(submit(readIocb, 2, 1));
                break;
            case Step::QueueWrite:
                EXPECT_TRUE(submit(writeIocb, 2, 0));
                break;
            case Step::CancelRead:
                EXPECT_EQ(AIO(cancel2)(env(), nullptr, handle, readIocb->callId), 0);
                break;
            case Step::CancelWrite:
                EXPECT_EQ(AIO(cancel2)(env(), nullptr, handle, writeIocb->callId), 0);
                break;
            case Step::MarkWritePending:
                // Sets the flag by hand to show that a first read takes a pending write into its
                // mask, without a write having registered the descriptor already.
                chan->writePending = 1;
                break;
            case Step::ClearWritePending:
                chan->writePending = 0;
                break;
        }
        std::vector<CallRecord> epoll = recorder.calls(Call::EpollCtl);
        if (s.op == 0) {
            // The message is built only when the expectation fails, so epoll[0] is read only when
            // there is a record.
            EXPECT_TRUE(epoll.empty()) << "unexpected epoll_ctl op " << epoll[0].op;
            continue;
        }
        ASSERT_EQ(epoll.size(), 1u);
        // fd is the epoll set the call was made on, and target the descriptor being registered.
        EXPECT_EQ(epoll[0].fd, port->get()->epollFd);
        EXPECT_EQ(epoll[0].target, fds[0]);
        EXPECT_EQ(epoll[0].op, s.op);
        EXPECT_EQ(epoll[0].mask, s.mask);
        EXPECT_EQ(epoll[0].result, 0);
    }
}

// Cancelling makes no epoll call and keeps the registration. In ReadThenReadAgain the first read
// adds, the cancel does nothing, and the second read finds the descriptor still registered and
// makes no call either.
INSTANTIATE_TEST_SUITE_P(
    Sequences, EpollCalls,
    ::testing::Values(
        EpollSequence{"ReadThenReadAgain",
                      {{Step::QueueRead, EPOLL_CTL_ADD, MASK_READ}, {Step::CancelRead, 0, 0}, {Step::QueueRead, 0, 0}}},
        EpollSequence{"ReadThenWrite",
                      {{Step::QueueRead, EPOLL_CTL_ADD, MASK_READ}, {Step::QueueWrite, EPOLL_CTL_MOD, MASK_READ_WRITE}}},
        EpollSequence{"WriteFirstThenRead",
                      {{Step::QueueWrite, EPOLL_CTL_ADD, MASK_READ_WRITE},
                       {Step::CancelWrite, 0, 0},
                       {Step::QueueRead, 0, 0}}},
        EpollSequence{"FirstReadWhileWritePending",
                      {{Step::MarkWritePending, 0, 0},
                       {Step::QueueRead, EPOLL_CTL_ADD, MASK_READ_WRITE},
                       {Step::ClearWritePending, 0, 0}}},
        EpollSequence{"WriteAgainOnRegisteredChannel",
                      {{Step::QueueWrite, EPOLL_CTL_ADD, MASK_READ_WRITE},
                       {Step::CancelWrite, 0, 0},
                       {Step::QueueWrite, EPOLL_CTL_MOD, MASK_READ_WRITE}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Failed allocations ---------------------------------------------------------------------

struct AllocationFailure {
    const char* name;
    bool reading;
    // With wouldBlock false this must exceed STACK_IOVECS, or no allocation would take place to
    // fail.
    jint count;
    bool wouldBlock;  // the request would be queued: the failing block is the queue-time copy
    jboolean useJITBuffer;
};

class FailedAllocation : public InterposedSubmit, public ::testing::WithParamInterface<AllocationFailure> {};

// The array can fail to be obtained at two points: before the transfer when there are too many
// buffers for the stack, or after a blocked attempt when the stack array has to be copied. Both
// must throw the same exception and leave the IOCB and the pending state as they were.
TEST_P(FailedAllocation, ThrowsAndLeavesRequestAndChannelAlone) {
    const AllocationFailure& c = GetParam();
    if (c.wouldBlock && !c.reading) {
        fillSendBuffer(fds[0]);
    }
    if (!c.wouldBlock && c.reading) {
        peerSends((size_t)c.count);
    }
    // Sets both bits so that the test can see which of them the call clears.
    chan->unrequested = UNREQUESTED_READ | UNREQUESTED_WRITE;
    Buffers buffers((size_t)c.count);
    Iocb iocb = request(buffers, (size_t)c.count, 7);
    // Takes the whole IOCB as 64-bit words: 6 for the header and 2 for each buffer's address and
    // length. Eleven buffers make 28 words, exactly what request() allocated.
    std::vector<int64_t> before(reinterpret_cast<int64_t*>(iocb.get()),
                                reinterpret_cast<int64_t*>(iocb.get()) + 6 + 2 * c.count);

    Recorder recorder;
    recorder.failMalloc(0);
    jboolean queued = submit(iocb, c.count, c.reading ? 1 : 0, 0, 1, c.useJITBuffer);
    size_t transfers = recorder.count(Call::Read) + recorder.count(Call::Readv) + recorder.count(Call::Write) +
                       recorder.count(Call::Writev);
    size_t epollCalls = recorder.count(Call::EpollCtl);

    EXPECT_FALSE(queued);
    ASSERT_TRUE(jvm.pending());
    Thrown thrown = jvm.last();
    EXPECT_EQ(thrown.message, "Unable to obtain iovec array");
    EXPECT_EQ(thrown.code, -99);
    EXPECT_EQ(thrown.platformText, "AIO_INTERNAL_ERROR");
    jvm.clearPending();
    std::vector<int64_t> after(reinterpret_cast<int64_t*>(iocb.get()),
                               reinterpret_cast<int64_t*>(iocb.get()) + 6 + 2 * c.count);
    EXPECT_EQ(after, before) << "the IOCB must be untouched";
    // Eleven buffers fail before any transfer. One, three or ten fit on the stack, so one attempt
    // is made and blocks before the copy fails.
    EXPECT_EQ(transfers, c.wouldBlock ? 1u : 0u) << "the array is obtained before any transfer";
    EXPECT_EQ(epollCalls, 0u);
    EXPECT_EQ(chan->readPending, 0);
    EXPECT_EQ(chan->writePending, 0);
    EXPECT_EQ(chan->preadvec, nullptr);
    EXPECT_EQ(chan->pwritevec, nullptr);
    EXPECT_EQ(chan->registered, 0);
    uint16_t direction = c.reading ? UNREQUESTED_READ : UNREQUESTED_WRITE;
    // The attempt clears the bit of its own direction: a blocked read leaves only
    // UNREQUESTED_WRITE. When the allocation fails before any attempt, both bits stay.
    EXPECT_EQ(chan->unrequested, c.wouldBlock ? (UNREQUESTED_READ | UNREQUESTED_WRITE) & ~direction
                                              : UNREQUESTED_READ | UNREQUESTED_WRITE);

    // The channel's mutex was released: the same request goes through now.
    // Either way the unlock leaves it free: a mutex left locked was locked on this thread.
    EXPECT_EQ(pthread_mutex_trylock(&chan->mutex), 0) << "the channel was left locked";
    pthread_mutex_unlock(&chan->mutex);
    // The recorder is still alive, so this also relies on failMalloc(0) failing one allocation and
    // not the later ones. A request that would block is now queued; a ready one completes with all
    // its bytes.
    EXPECT_EQ(submit(iocb, c.count, c.reading ? 1 : 0, 0, 1, c.useJITBuffer) != 0, c.wouldBlock);
    EXPECT_FALSE(jvm.pending());
    if (!c.wouldBlock) {
        EXPECT_EQ(iocb->bytes, c.count);
    }
}

// The Ready cases fail on the array made before the transfer, the Queued ones on the copy made for
// the channel.
INSTANTIATE_TEST_SUITE_P(Cases, FailedAllocation,
                         ::testing::Values(AllocationFailure{"ReadElevenReady", true, 11, false, 0},
                                           AllocationFailure{"WriteElevenReady", false, 11, false, 0},
                                           AllocationFailure{"ReadOneQueued", true, 1, true, 0},
                                           AllocationFailure{"WriteTenQueued", false, 10, true, 0},
                                           AllocationFailure{"ReadThreeQueuedJit", true, 3, true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- batchIO's calls ------------------------------------------------------------------------

struct BatchCalls {
    const char* name;
    bool reading;
    int type;                      // socket type of the pair
    int count;                     // entries of `length` bytes
    // The first entries with length 0, which batchIO is expected to skip without passing them to
    // the kernel.
    int leadingEmpty;
    size_t length;
    std::vector<size_t> queued;    // datagrams, or for a stream the bytes, waiting before a read
    bool peerClosed;
    std::vector<long> calls;       // iovec counts of the calls made
    // When this list is empty the results are not compared, as in the short stream write, where
    // the kernel decides how much it takes.
    std::vector<long> results;     // what each returned
};

// Derives from the plain test class: batchIO is called directly, with no library initialisation
// and no JVM.
class BatchIOCalls : public ::testing::TestWithParam<BatchCalls> {};

TEST_P(BatchIOCalls, CallSizes) {
    const BatchCalls& c = GetParam();
    DescriptorPair pair(c.type);
    int ours = pair.fds[0];
    // A transfer that cannot proceed must return -1 instead of hanging the test.
    ASSERT_EQ(fcntl(ours, F_SETFL, O_NONBLOCK), 0);
    if (c.type == SOCK_STREAM && !c.reading) {
        // The first batch offers 1024 entries of 1024 bytes, 1 MiB in all, far more than this
        // buffer takes, so the write comes up short.
        int small = 4096;
        ASSERT_EQ(setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    }
    for (size_t n : c.queued) {
        std::vector<unsigned char> data = pattern(n);
        // On a datagram socket each send stays a separate message. With 100 and 50 bytes waiting,
        // the first readv returns 100 and not 150, and that short result must end the loop.
        ASSERT_EQ(send(pair.fds[1], data.data(), n, 0), (ssize_t)n);
    }
    // Closing before the read makes the stream report its end, a result of 0, instead of blocking.
    if (c.peerClosed) {
        pair.closeEnd(1);
    }
    std::vector<unsigned char> storage((size_t)c.count * c.length + 1, 0);
    std::vector<struct iovec> iov((size_t)c.count);
    for (int k = 0; k < c.count; k++) {
        // Empty entries keep a valid address and differ only in their length.
        iov[(size_t)k] = {storage.data() + (size_t)k * c.length, k < c.leadingEmpty ? 0 : c.length};
    }

    Recorder recorder;
    ssize_t n = batchIO(ours, iov.data(), c.count, c.reading ? 1 : 0);
    std::vector<CallRecord> calls = recorder.calls(c.reading ? Call::Readv : Call::Writev);
    size_t mallocs = recorder.count(Call::Malloc);
    size_t others = recorder.count(c.reading ? Call::Writev : Call::Readv) + recorder.count(Call::Read) +
                    recorder.count(Call::Write);

    // In Write1030LeadingEmpties the 10 empty entries are skipped and the remaining 1020 fit into
    // one call. When all entries are empty, no call is made.
    EXPECT_EQ(counts(calls), c.calls);
    std::vector<long> results;
    // Stays -1 until a call succeeds, which is also the result expected when no call is made.
    // Results 1024 and -1 give 1024, so a block after some progress is not reported; a lone 0
    // gives 0, which keeps end of stream apart from failure.
    long sum = -1;
    for (const CallRecord& r : calls) {
        results.push_back(r.result);
        EXPECT_EQ(r.fd, ours);
        if (r.result >= 0) {
            sum = sum < 0 ? r.result : sum + r.result;
        }
    }
    if (!c.results.empty()) {
        EXPECT_EQ(results, c.results);
    }
    EXPECT_EQ(n, sum) << "the result is the sum of what the calls moved";
    EXPECT_EQ(mallocs, 0u);
    EXPECT_EQ(others, 0u);
}

// The write cases cover batch limits, skipped empties and a short write; the read cases cover a
// short read, a block on the first or second call, end of stream and a list of empties with data
// waiting.
INSTANTIATE_TEST_SUITE_P(
    Cases, BatchIOCalls,
    ::testing::Values(
        BatchCalls{"Write1025", false, SOCK_DGRAM, 1025, 0, 1, {}, false, {1024, 1}, {1024, 1}},
        BatchCalls{"Write2048", false, SOCK_DGRAM, 2048, 0, 1, {}, false, {1024, 1024}, {1024, 1024}},
        BatchCalls{"Write1030LeadingEmpties", false, SOCK_DGRAM, 1030, 10, 1, {}, false, {1020}, {1020}},
        BatchCalls{"WriteAllEmpty", false, SOCK_DGRAM, 1025, 1025, 1, {}, false, {}, {}},
        // A short first write: the result is what the socket took; no second call.
        BatchCalls{"WriteShortFirstBatch", false, SOCK_STREAM, 1025, 0, 1024, {}, false, {1024}, {}},
        BatchCalls{"ReadShortFirstBatch", true, SOCK_DGRAM, 1025, 0, 1, {100, 50}, false, {1024}, {100}},
        BatchCalls{"ReadSecondCallWouldBlock", true, SOCK_DGRAM, 1025, 0, 1, {1024}, false, {1024, 1}, {1024, -1}},
        BatchCalls{"ReadFirstCallWouldBlock", true, SOCK_DGRAM, 1025, 0, 1, {}, false, {1024}, {-1}},
        BatchCalls{"ReadEndOfStream", true, SOCK_STREAM, 1025, 0, 1, {}, true, {1024}, {0}},
        BatchCalls{"ReadAllEmpty", true, SOCK_DGRAM, 2048, 2048, 1, {5}, false, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
