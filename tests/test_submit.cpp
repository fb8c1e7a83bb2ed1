// aio_multiIO3: the immediate attempt and how it settles, queueing on the channel, the epoll
// registration in force (read back from /proc/self/fdinfo of the port's epoll descriptor),
// just-in-time requests and refused registrations.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support.h"

namespace {

// Values a request's IOCB holds before the call, so that writes the library must not make show.
constexpr int64_t kUnsetError = 0x5EED00000000E001;
constexpr int64_t kUnsetBytes = 0x5EED00000000B002;
constexpr int64_t kUnsetJit = 0x5EED00000000A003;
constexpr int64_t kUnsetCompleted = 0x5EED00000000C004;
// Both ids have the top bit set and differing upper and lower halves, so an id cut to 32 bits, or
// with its halves mixed up, does not compare equal. The two also differ from each other, which
// shows an id stored for the wrong direction.
constexpr int64_t kReadCallId = (int64_t)0x8123456789ABCDEFull;
constexpr int64_t kWriteCallId = (int64_t)0xFEDCBA9876543210ull;
// The value needs more than 32 bits. Each request made through submit() passes it, and the
// queueing test expects it back whole from the channel.
constexpr jlong kPosition = 0x7A5A5A5A12345678;

// The request buffers: entry k is lengths[k] bytes of one block, so the data of the whole request
// is the block's prefix.
struct Buffers {
    // One byte of 0xEE is added after the data as a guard, so a transfer that runs past the last
    // entry can be noticed. It also keeps the block non-empty when the lengths add up to zero.
    explicit Buffers(std::vector<size_t> entryLengths, unsigned seed = 1) : lengths(std::move(entryLengths)) {
        for (size_t n : lengths) {
            total += n;
        }
        bytes = pattern(total, seed);
        bytes.push_back(0xEE);
    }
    void clear() { std::fill(bytes.begin(), bytes.end(), 0xEE); }
    // The entries point straight into `bytes`, so this object must outlive the request and the
    // block must not be resized. Lengths {1, 0, 11} give offsets 0, 1 and 1: an empty entry shares
    // its address with the one after it.
    void attach(Iocb& iocb) {
        size_t offset = 0;
        for (size_t k = 0; k < lengths.size(); k++) {
            iocb.setBuffer(k, bytes.data() + offset, lengths[k]);
            offset += lengths[k];
        }
    }
    // The guard byte is left out, so two Buffers compare by their payload alone.
    std::vector<unsigned char> data() const { return {bytes.begin(), bytes.begin() + (long)total}; }
    std::vector<size_t> lengths;
    size_t total = 0;
    std::vector<unsigned char> bytes;
};

std::vector<size_t> uniform(size_t count, size_t length) {
    return std::vector<size_t>(count, length);
}

// Lengths 1 to 11, with an empty entry inside the array when there are three or more.
std::vector<size_t> mixed(size_t count) {
    std::vector<size_t> lengths(count);
    for (size_t k = 0; k < count; k++) {
        lengths[k] = 1 + (k * 5) % 11;
    }
    if (count >= 3) {
        lengths[1] = 0;
    }
    return lengths;
}

// Reads everything waiting on a non-blocking descriptor.
std::vector<unsigned char> drain(int fd) {
    std::vector<unsigned char> out;
    std::vector<unsigned char> chunk(1 << 16);
    for (int round = 0; round < 100000; round++) {
        ssize_t n = read(fd, chunk.data(), chunk.size());
        // Zero is end of stream; a negative result is normally EAGAIN, meaning nothing more is
        // waiting. Both end the loop, and the data gathered so far is returned.
        if (n <= 0) {
            break;
        }
        out.insert(out.end(), chunk.begin(), chunk.begin() + n);
    }
    return out;
}

// Waits, boundedly, until `length` bytes can be read from fd without blocking.
void awaitBytes(int fd, size_t length) {
    for (int round = 0; round < 100; round++) {
        int waiting = 0;
        ASSERT_EQ(ioctl(fd, FIONREAD, &waiting), 0);
        if ((size_t)waiting >= length) {
            return;
        }
        struct pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, 100);
    }
    FAIL() << "the data did not arrive";
}

enum class Transport { SocketPair, Pipe, Tcp };

const char* nameOf(Transport t) {
    switch (t) {
        case Transport::SocketPair:
            return "SocketPair";
        case Transport::Pipe:
            return "Pipe";
        case Transport::Tcp:
            return "Tcp";
    }
    return "?";
}

// A library with one port; channels are disposed and descriptors closed after the test, in
// that order, before the port is closed.
class SubmitTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // Writing to a closed peer would otherwise kill the test process with SIGPIPE; ignored,
        // the write fails with EPIPE, which is the outcome several cases expect.
        signal(SIGPIPE, SIG_IGN);  // the library writes with write(2)
        port.emplace(env());
    }

    void TearDown() override {
        // A test that stopped at a failed assertion may leave an exception pending. It is cleared
        // first so that dispose below is judged on its own exceptions.
        jvm.clearPending();
        for (jlong handle : channels_) {
            size_t thrown = jvm.thrown().size();
            AIO(dispose)(env(), nullptr, handle);
            EXPECT_EQ(jvm.thrown().size(), thrown) << "dispose threw";
        }
        for (int fd : fds_) {
            close(fd);
        }
        port.reset();
        LibraryTest::TearDown();
    }

    // Two connected descriptors: [0] ours, [1] the peer's (for a pipe, [0] writes and [1] reads).
    std::vector<int> link(Transport transport) {
        int fds[2] = {-1, -1};
        switch (transport) {
            case Transport::SocketPair:
                EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
                break;
            case Transport::Pipe: {
                int p[2];
                EXPECT_EQ(pipe(p), 0);
                // pipe() returns the read end first, so the ends are swapped to keep [0] as the
                // side that writes.
                fds[0] = p[1];
                fds[1] = p[0];
                break;
            }
            case Transport::Tcp:
                connectLoopback(fds);
                break;
        }
        own(fds[0]);
        own(fds[1]);
        // Pipes take no socket options. They need none here: the largest count is 2049 entries of
        // at most 11 bytes, under 23 KB, which fits the usual 64 KB capacity of a Linux pipe.
        if (transport != Transport::Pipe) {
            // Room for the largest request of the suite in one go.
            int size = 1 << 20;
            for (int fd : fds) {
                setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
                setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            }
        }
        return {fds[0], fds[1]};
    }

    // Takes over the descriptor, to be closed in TearDown. Negative values pass through
    // unrecorded, so a link that could not be made still reaches the test, which can then skip
    // itself.
    int own(int fd) {
        if (fd >= 0) {
            fds_.push_back(fd);
        }
        return fd;
    }

    // The number is dropped from the list as well as closed. If it stayed there, TearDown would
    // close it a second time, possibly after it had been given to another descriptor.
    void closeNow(int fd) {
        fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
        close(fd);
    }

    // The channel then belongs to the fixture: TearDown disposes it, before the descriptor under
    // it is closed, so a test must not dispose it as well.
    jlong attach(int fd) {
        jlong handle = port->channel(fd);
        EXPECT_NE(handle, 0);
        channels_.push_back(handle);
        return handle;
    }

    // An IOCB for `buffers` on a channel, with every field the library reads or must leave set.
    static Iocb request(jlong channel, Buffers& buffers, int64_t callId) {
        // At least one entry is reserved, so that a request with count 0 still has a valid record.
        // The IOCB keeps raw addresses into `buffers`, which is why it is taken by reference and
        // must stay alive as long as the request.
        Iocb iocb(std::max<size_t>(buffers.lengths.size(), 1));
        iocb->pIOChan = channel;
        iocb->callId = callId;
        iocb->errorCode = kUnsetError;
        iocb->bytes = kUnsetBytes;
        iocb->jitBufferUsed = kUnsetJit;
        iocb->completed = kUnsetCompleted;
        buffers.attach(iocb);
        return iocb;
    }

    // errno is left at EAGAIN, so that an outcome taken from a stale errno shows.
    jboolean submit(Iocb& iocb, jint count, jboolean isRead, jboolean forceQueue, jlong waitAllowed,
                    jboolean useJITBuffer = 0) {
        errno = EAGAIN;
        return AIO(multiIO3)(env(), nullptr, iocb.address(), kPosition, count, isRead, forceQueue, waitAllowed,
                             useJITBuffer);
    }

    jint cancel(jlong channel, int64_t callId) { return AIO(cancel2)(env(), nullptr, channel, callId); }

    // The registration in force, its events as given (without what the kernel adds to every mask).
    Registration registration(int fd) { return registrationOf(port->get()->epollFd, fd, kAlwaysReported); }

    // One completion from the port, waiting boundedly for it.
    jint harvest(Iocb& record) {
        jlongArray records = jvm.newLongArray({record.address()});
        for (int round = 0; round < 20; round++) {
            jint n = AIO(getioev3)(env(), nullptr, records, 1, 250, port->handle);
            if (n != 0 || jvm.pending()) {
                return n;
            }
        }
        return 0;
    }

    std::optional<Port> port;

private:
    std::vector<jlong> channels_;
    std::vector<int> fds_;
};

// trylock returns at once either way, so a call that returned with the channel still locked shows
// up as a failed check and not as a test that hangs on the next lock.
bool mutexFree(EpollEvent* chan) {
    if (pthread_mutex_trylock(&chan->mutex) != 0) {
        return false;
    }
    pthread_mutex_unlock(&chan->mutex);
    return true;
}

// ---- The immediate attempt and the settling rule --------------------------------------------

// What the descriptor of the channel is like when the request is made.
enum class State {
    DataWaiting,      // 6 bytes waiting to be read
    PeerClosed,       // the peer has closed: a read meets end of stream, a write EPIPE
    Idle,             // nothing to read
    WriteOnlyEnd,     // the write end of a pipe: a read fails with EBADF
    SendBufferFull,   // a write would block
    Writable,         // room to write; 6 bytes are waiting to be read as well
};

struct Outcome {
    bool queued;
    int64_t errorCode;  // when settled
    int64_t bytes;
};
// The zeros are placeholders and are not compared: for a queued request the test expects the IOCB
// to keep its preset error and byte values.
constexpr Outcome kQueued = {true, 0, 0};
Outcome settled(int64_t errorCode, int64_t bytes) {
    return {false, errorCode, bytes};
}

struct AttemptCase {
    const char* name;
    State state;
    jboolean isRead;
    jint count;  // entries of 8 bytes each
    bool allEmpty;
    jboolean forceQueue;
    jlong waitAllowed;
    // Copied into the channel before the call, standing for what an earlier epoll event would have
    // left there. It decides how a failed attempt settles when waiting is not allowed.
    uint32_t lastEvents;
    Outcome outcome;
};

class Attempt : public SubmitTest, public ::testing::WithParamInterface<AttemptCase> {};

TEST_P(Attempt, SettlesOrQueues) {
    const AttemptCase& c = GetParam();
    // Only a pipe has an end on which a read fails outright with EBADF; the other states need a
    // descriptor that works in both directions.
    std::vector<int> fds = c.state == State::WriteOnlyEnd ? link(Transport::Pipe) : link(Transport::SocketPair);
    jlong handle = attach(fds[0]);
    EpollEvent* chan = channelOf(handle);
    std::vector<unsigned char> incoming = pattern(6, 4);
    switch (c.state) {
        case State::DataWaiting:
        case State::Writable:
            writeAll(fds[1], incoming.data(), incoming.size());
            break;
        case State::PeerClosed:
            closeNow(fds[1]);
            break;
        case State::SendBufferFull:
            fillSendBuffer(fds[0]);
            break;
        case State::Idle:
        case State::WriteOnlyEnd:
            break;
    }
    chan->lastEvents = c.lastEvents;
    // Only the value 1 means a read. 2 is a write, which the IsReadTwoWrites case relies on, so a
    // plain test for non-zero would be wrong here.
    bool writing = c.isRead != 1;
    Buffers buffers(uniform((size_t)c.count, c.allEmpty ? 0 : 8));
    // The target is wiped to 0xEE, so bytes found in it afterwards must come from the read, and
    // those behind a short transfer must still be 0xEE.
    if (!writing) {
        buffers.clear();
    }
    int64_t callId = writing ? kWriteCallId : kReadCallId;
    Iocb iocb = request(handle, buffers, callId);
    std::vector<IOCBBuffer> descriptors(iocb->buffers, iocb->buffers + iocb.capacity());

    jboolean queued = submit(iocb, c.count, c.isRead, c.forceQueue, c.waitAllowed);

    EXPECT_FALSE(jvm.pending()) << jvm.last().message;
    EXPECT_EQ(queued != 0, c.outcome.queued);
    EXPECT_EQ(iocb->pIOChan, handle);
    EXPECT_EQ(iocb->callId, callId);
    EXPECT_EQ(iocb->jitBufferUsed, kUnsetJit);
    EXPECT_EQ(iocb->completed, kUnsetCompleted);
    for (size_t k = 0; k < descriptors.size(); k++) {
        EXPECT_EQ(iocb->buffers[k].address, descriptors[k].address) << "entry " << k;
        EXPECT_EQ(iocb->buffers[k].length, descriptors[k].length) << "entry " << k;
    }
    // Read back from the kernel and not taken from the channel, so the channel's own `registered`
    // flag can be checked against what epoll really holds.
    Registration reg = registration(fds[0]);
    if (c.outcome.queued) {
        EXPECT_EQ(iocb->errorCode, kUnsetError);
        EXPECT_EQ(iocb->bytes, kUnsetBytes);
        EXPECT_EQ(chan->readPending, writing ? 0 : 1);
        EXPECT_EQ(chan->writePending, writing ? 1 : 0);
        EXPECT_EQ(chan->registered, 1);
        EXPECT_TRUE(reg.present);
        // The masks are not symmetrical: a queued read asks for read events alone, while a queued
        // write registers for both directions.
        EXPECT_EQ(reg.events, writing ? MASK_READ_WRITE : MASK_READ);
        EXPECT_EQ(reg.data, (uint64_t)(uintptr_t)chan);
    } else {
        EXPECT_EQ(iocb->errorCode, c.outcome.errorCode);
        EXPECT_EQ(iocb->bytes, c.outcome.bytes);
        EXPECT_EQ(chan->readPending, 0);
        EXPECT_EQ(chan->writePending, 0);
        EXPECT_EQ(chan->registered, 0);
        EXPECT_FALSE(reg.present) << "a settled request registered its descriptor";
        EXPECT_EQ(chan->preadvec, nullptr);
        EXPECT_EQ(chan->pwritevec, nullptr);
    }
    if (!c.outcome.queued && c.outcome.bytes > 0) {
        std::vector<unsigned char> moved;
        if (writing) {
            ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
            moved = drain(fds[1]);
        } else {
            moved = {buffers.bytes.begin(), buffers.bytes.begin() + c.outcome.bytes};
        }
        EXPECT_EQ(moved, writing ? buffers.data() : incoming);
        // Works for short and full transfers. A read of 6 bytes into 16 checks byte 6, still wiped
        // from before; a write of 16 checks byte 16, the guard.
        EXPECT_EQ(buffers.bytes[(size_t)c.outcome.bytes], 0xEE) << "a byte past the transfer changed";
    }
    if (c.state == State::Writable && c.outcome.bytes > 0) {
        EXPECT_EQ(drain(fds[0]), incoming) << "a write must not read";
    }
}

// The low 32 bits are zero, so a library that narrowed waitAllowed to an int would take this for
// "no wait" and settle the request. The case using it expects it to be queued.
constexpr jlong kHighBitsOnly = (jlong)1 << 40;

// The rows spell out the rule. An attempt that moves bytes settles with 0 and the count; one that
// succeeds but moves nothing settles with 107, even when forced. A failed attempt is queued if
// forced, or if it would block and waiting is allowed. Any other failure with waiting allowed
// settles with its errno. Without waiting it settles as 0 and 0, unless lastEvents holds EPOLLHUP
// or EPOLLERR, when the errno is reported: the idle read gives 0 normally and EAGAIN after a
// hang-up.
INSTANTIATE_TEST_SUITE_P(
    Rule, Attempt,
    ::testing::Values(
        AttemptCase{"ReadDataWaiting", State::DataWaiting, 1, 2, false, 0, 1, 0, settled(0, 6)},
        AttemptCase{"ReadDataWaitingNoWait", State::DataWaiting, 1, 2, false, 0, 0, 0, settled(0, 6)},
        AttemptCase{"ReadOneBufferDataWaiting", State::DataWaiting, 1, 1, false, 0, 1, 0, settled(0, 6)},
        AttemptCase{"ReadEndOfStream", State::PeerClosed, 1, 2, false, 0, 1, 0, settled(107, 0)},
        AttemptCase{"ReadEndOfStreamForced", State::PeerClosed, 1, 2, false, 1, 1, 0, settled(107, 0)},
        AttemptCase{"ReadWouldBlockWaitAllowed", State::Idle, 1, 2, false, 0, 1, 0, kQueued},
        AttemptCase{"ReadWouldBlockWaitAllowedHighBits", State::Idle, 1, 2, false, 0, kHighBitsOnly, 0, kQueued},
        AttemptCase{"ReadWouldBlockNoWait", State::Idle, 1, 2, false, 0, 0, 0, settled(0, 0)},
        AttemptCase{"ReadWouldBlockNoWaitAfterHangUp", State::Idle, 1, 2, false, 0, 0, EPOLLHUP, settled(EAGAIN, 0)},
        AttemptCase{"ReadWouldBlockNoWaitAfterError", State::Idle, 1, 2, false, 0, 0, EPOLLERR, settled(EAGAIN, 0)},
        AttemptCase{"ReadWouldBlockNoWaitAfterInOut", State::Idle, 1, 2, false, 0, 0, EPOLLIN | EPOLLOUT,
                    settled(0, 0)},
        AttemptCase{"ReadWouldBlockForcedNoWait", State::Idle, 1, 2, false, 1, 0, 0, kQueued},
        AttemptCase{"ReadWouldBlockForceQueueTwo", State::Idle, 1, 2, false, 2, 0, 0, kQueued},
        AttemptCase{"ReadBadDescriptorForced", State::WriteOnlyEnd, 1, 2, false, 1, 0, 0, kQueued},
        AttemptCase{"ReadBadDescriptorWaitAllowed", State::WriteOnlyEnd, 1, 2, false, 0, 1, 0, settled(EBADF, 0)},
        AttemptCase{"ReadBadDescriptorNoWait", State::WriteOnlyEnd, 1, 2, false, 0, 0, 0, settled(0, 0)},
        AttemptCase{"WriteBrokenPipeWaitAllowed", State::PeerClosed, 0, 2, false, 0, 1, 0, settled(EPIPE, 0)},
        AttemptCase{"WriteBrokenPipeNoWait", State::PeerClosed, 0, 2, false, 0, 0, 0, settled(0, 0)},
        AttemptCase{"WriteBrokenPipeNoWaitAfterHangUp", State::PeerClosed, 0, 2, false, 0, 0, EPOLLHUP,
                    settled(EPIPE, 0)},
        AttemptCase{"WriteBrokenPipeForced", State::PeerClosed, 0, 2, false, 1, 0, 0, kQueued},
        AttemptCase{"WriteWouldBlockWaitAllowed", State::SendBufferFull, 0, 2, false, 0, 1, 0, kQueued},
        AttemptCase{"WriteWouldBlockNoWait", State::SendBufferFull, 0, 2, false, 0, 0, 0, settled(0, 0)},
        AttemptCase{"WriteOneBuffer", State::Writable, 0, 1, false, 0, 1, 0, settled(0, 8)},
        AttemptCase{"Write", State::Writable, 0, 2, false, 0, 1, 0, settled(0, 16)},
        AttemptCase{"IsReadTwoWrites", State::Writable, 2, 2, false, 0, 1, 0, settled(0, 16)},
        AttemptCase{"ReadCountZero", State::Idle, 1, 0, false, 0, 1, 0, settled(107, 0)},
        AttemptCase{"WriteCountZero", State::Writable, 0, 0, false, 0, 1, 0, settled(107, 0)},
        AttemptCase{"ReadTenEmptyBuffers", State::Idle, 1, 10, true, 0, 1, 0, settled(107, 0)},
        AttemptCase{"Read1025EmptyBuffers", State::Idle, 1, 1025, true, 0, 1, 0, settled(107, 0)},
        AttemptCase{"Write2048EmptyBuffers", State::Writable, 0, 2048, true, 0, 1, 0, settled(107, 0)}),
    [](const auto& info) { return std::string(info.param.name); });

// Every attempt clears the unrequested bit of its own direction, and only that one.
TEST_F(SubmitTest, AttemptClearsItsUnrequestedBit) {
    struct {
        jboolean isRead;
        uint16_t left;
    } cases[] = {{1, UNREQUESTED_WRITE}, {0, UNREQUESTED_READ}, {2, UNREQUESTED_READ}};
    // Each case gets a new channel with both bits set. Waiting is not allowed, so the read on the
    // empty socket settles instead of queueing, and the bit is seen to be cleared by the attempt
    // itself, whether or not data moved.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "isRead " << (int)c.isRead);
        std::vector<int> fds = link(Transport::SocketPair);
        jlong handle = attach(fds[0]);
        channelOf(handle)->unrequested = UNREQUESTED_READ | UNREQUESTED_WRITE;
        Buffers buffers(uniform(1, 4));
        Iocb iocb = request(handle, buffers, 1);
        EXPECT_FALSE(submit(iocb, 1, c.isRead, 0, 0));
        EXPECT_EQ(channelOf(handle)->unrequested, c.left);
    }
}

// ---- Counts: which transfer call, every byte through ----------------------------------------

struct CountCase {
    Transport transport;
    jint count;
};

class Counts : public SubmitTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(Counts, EveryByteWrittenAndReadBack) {
    const CountCase& c = GetParam();
    std::vector<int> fds = link(c.transport);
    // connectLoopback may leave the descriptors negative where TCP is not available, and only then
    // is the case skipped; for the other transports link() has already recorded a failure.
    if (fds[0] < 0 || fds[1] < 0) {
        GTEST_SKIP() << "no loopback TCP on this machine";
    }
    jlong writer = attach(fds[0]);
    jlong reader = attach(fds[1]);
    // Both sides have the same lengths but the target is wiped, so matching data can only have
    // come through the descriptor. Writer and reader are separate channels on the two ends.
    Buffers out(mixed((size_t)c.count), 21);
    Buffers in(mixed((size_t)c.count));
    in.clear();
    Iocb writeIocb = request(writer, out, kWriteCallId);
    Iocb readIocb = request(reader, in, kReadCallId);

    EXPECT_FALSE(submit(writeIocb, c.count, 0, 0, 1));
    EXPECT_EQ(writeIocb->errorCode, 0);
    EXPECT_EQ(writeIocb->bytes, (int64_t)out.total);
    // All the bytes must have arrived before the single read below. An immediate attempt settles
    // with whatever is there, so an early one would report a smaller count than in.total.
    awaitBytes(fds[1], out.total);
    EXPECT_FALSE(submit(readIocb, c.count, 1, 0, 1));
    EXPECT_EQ(readIocb->errorCode, 0);
    EXPECT_EQ(readIocb->bytes, (int64_t)in.total);

    EXPECT_EQ(in.data(), out.data());
    EXPECT_EQ(in.bytes.back(), 0xEE);
    EXPECT_FALSE(jvm.pending());
    EXPECT_EQ(channelOf(reader)->registered, 0);
    EXPECT_EQ(channelOf(writer)->registered, 0);
}

std::vector<CountCase> countCases() {
    std::vector<CountCase> cases;
    for (Transport t : {Transport::SocketPair, Transport::Pipe, Transport::Tcp}) {
        // Linux accepts at most 1024 entries in one vectored call, so 1024 and 1025 lie on either
        // side of that limit, and 2048 and 2049 do the same for two full batches. With three
        // transports this makes 24 cases.
        for (jint count : {1, 2, 10, 11, 1024, 1025, 2048, 2049}) {
            cases.push_back({t, count});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Sizes, Counts, ::testing::ValuesIn(countCases()), [](const auto& info) {
    return std::string(nameOf(info.param.transport)) + "_" + std::to_string(info.param.count);
});

// ---- Queued requests: what the channel holds ------------------------------------------------

struct QueueCase {
    bool reading;
    jint count;
};

class Queued : public SubmitTest, public ::testing::WithParamInterface<QueueCase> {};

TEST_P(Queued, ChannelHoldsTheRequest) {
    const QueueCase& c = GetParam();
    std::vector<int> fds = link(Transport::SocketPair);
    jlong handle = attach(fds[0]);
    EpollEvent* chan = channelOf(handle);
    // A write is queued only if it would block, so the socket is filled first. A read needs no
    // preparation, because nothing has been sent to this end.
    if (!c.reading) {
        fillSendBuffer(fds[0]);
    }
    Buffers buffers(mixed((size_t)c.count));
    int64_t callId = c.reading ? kReadCallId : kWriteCallId;
    Iocb iocb = request(handle, buffers, callId);

    ASSERT_TRUE(submit(iocb, c.count, c.reading ? 1 : 0, 0, 1));

    // The channel keeps a separate slot for each direction. Both are read, so that a request
    // stored in the wrong one is caught as well as one that is missing.
    int16_t pending = c.reading ? chan->readPending : chan->writePending;
    int16_t otherPending = c.reading ? chan->writePending : chan->readPending;
    int64_t storedId = c.reading ? chan->readCallId : chan->writeCallId;
    struct iovec* vec = c.reading ? chan->preadvec : chan->pwritevec;
    struct iovec* otherVec = c.reading ? chan->pwritevec : chan->preadvec;
    EXPECT_EQ(pending, 1);
    EXPECT_EQ(otherPending, 0);
    EXPECT_EQ(otherVec, nullptr);
    EXPECT_EQ(storedId, callId) << "the call id must be kept whole";
    EXPECT_EQ(c.reading ? chan->readPosition : chan->writePosition, kPosition);
    EXPECT_EQ(c.reading ? chan->readveccount : chan->writeveccount, (int64_t)c.count);
    ASSERT_NE(vec, nullptr);
    // The empty entry at index 1 must be kept too: the stored vector matches the request entry by
    // entry, with nothing dropped or merged.
    for (jint k = 0; k < c.count; k++) {
        EXPECT_EQ(ptrToHandle(vec[k].iov_base), iocb->buffers[k].address) << "entry " << k;
        EXPECT_EQ((int64_t)vec[k].iov_len, iocb->buffers[k].length) << "entry " << k;
    }
    // The results belong to the completion, so while the request waits its IOCB must still hold
    // the preset values.
    EXPECT_EQ(iocb->errorCode, kUnsetError);
    EXPECT_EQ(iocb->bytes, kUnsetBytes);
    EXPECT_EQ(iocb->jitBufferUsed, kUnsetJit);
    EXPECT_EQ(iocb->completed, kUnsetCompleted);
    EXPECT_TRUE(mutexFree(chan));
}

std::vector<QueueCase> queueCases() {
    std::vector<QueueCase> cases;
    for (bool reading : {true, false}) {
        for (jint count : {1, 10, 11, 1025}) {
            cases.push_back({reading, count});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Sizes, Queued, ::testing::ValuesIn(queueCases()), [](const auto& info) {
    return std::string(info.param.reading ? "Read_" : "Write_") + std::to_string(info.param.count);
});

// A request of a direction whose slot is taken is refused before anything of it is done, whatever
// it asks for: the queued request, the channel and the refused request's IOCB stay as they were.
struct SlotTakenCase {
    const char* name;
    bool reading;
    jboolean forceQueue;
    jboolean useJITBuffer;
};

class SlotTaken : public SubmitTest, public ::testing::WithParamInterface<SlotTakenCase> {};

TEST_P(SlotTaken, SecondRequestIsRefusedAndChangesNothing) {
    const SlotTakenCase& c = GetParam();
    std::vector<int> fds = link(Transport::SocketPair);
    jlong handle = attach(fds[0]);
    EpollEvent* chan = channelOf(handle);
    if (!c.reading) {
        fillSendBuffer(fds[0]);
    }
    // The two requests differ in entry count, data and call id (11 entries against 3), so
    // whichever part of the second one got stored over the first would show.
    Buffers first(mixed(11), 31);
    Buffers second(mixed(3), 41);
    Iocb firstIocb = request(handle, first, 0x1111);
    Iocb secondIocb = request(handle, second, 0x2222);
    ASSERT_TRUE(submit(firstIocb, 11, c.reading ? 1 : 0, 0, 1));
    // Both bits are set again because the first request cleared its own. If the refused one got as
    // far as an attempt, its bit would be missing afterwards.
    chan->unrequested = UNREQUESTED_READ | UNREQUESTED_WRITE;
    // A copy for comparing fields only. The mutex inside it is a copied one and must not be locked
    // or destroyed.
    EpollEvent before = *chan;
    std::vector<IOCBBuffer> secondBuffers(secondIocb->buffers, secondIocb->buffers + 3);
    Registration registered = registration(fds[0]);

    EXPECT_FALSE(submit(secondIocb, 3, c.reading ? 1 : 0, c.forceQueue, 1, c.useJITBuffer));

    Thrown thrown = jvm.last();
    EXPECT_EQ(thrown.message, c.reading ? "Read already queued on this channel" : "Write already queued on this channel");
    EXPECT_EQ(thrown.code, ERROR_INTERNAL);
    jvm.clearPending();
    EXPECT_EQ(chan->readPending, before.readPending);
    EXPECT_EQ(chan->writePending, before.writePending);
    EXPECT_EQ(chan->readCallId, before.readCallId);
    EXPECT_EQ(chan->writeCallId, before.writeCallId);
    EXPECT_EQ(chan->preadvec, before.preadvec);
    EXPECT_EQ(chan->pwritevec, before.pwritevec);
    EXPECT_EQ(chan->readveccount, before.readveccount);
    EXPECT_EQ(chan->writeveccount, before.writeveccount);
    EXPECT_EQ(c.reading ? chan->readPosition : chan->writePosition,
              c.reading ? before.readPosition : before.writePosition);
    EXPECT_EQ(chan->unrequested, before.unrequested) << "the refused request counted as an attempt";
    EXPECT_EQ(registration(fds[0]).events, registered.events);
    struct iovec* vec = c.reading ? chan->preadvec : chan->pwritevec;
    // Entry 0 starts at offset 0 of its block, so this address identifies the first request. It
    // also shows that the vector still has its contents, not just the same pointer.
    EXPECT_EQ(vec[0].iov_base, first.bytes.data());
    EXPECT_EQ(secondIocb->errorCode, kUnsetError);
    EXPECT_EQ(secondIocb->bytes, kUnsetBytes);
    EXPECT_EQ(secondIocb->jitBufferUsed, kUnsetJit);
    EXPECT_EQ(secondIocb->completed, kUnsetCompleted);
    // This matters most for JitRead: a just-in-time request that is queued has its addresses set
    // to zero, and a refused one must be turned away before that happens.
    for (size_t k = 0; k < secondBuffers.size(); k++) {
        EXPECT_EQ(secondIocb->buffers[k].address, secondBuffers[k].address) << "entry " << k;
    }
    EXPECT_TRUE(mutexFree(chan));
}

INSTANTIATE_TEST_SUITE_P(Submit, SlotTaken,
                         ::testing::Values(SlotTakenCase{"Read", true, 0, 0}, SlotTakenCase{"ForcedRead", true, 1, 0},
                                           SlotTakenCase{"JitRead", true, 0, 1}, SlotTakenCase{"Write", false, 0, 0},
                                           SlotTakenCase{"ForcedWrite", false, 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Registration: the mask in force after each step ----------------------------------------

enum class Step { QueueRead, QueueWrite, CancelRead, CancelWrite, MarkWritePending, ClearWritePending };

struct StepExpectation {
    Step step;
    // The state after the step, not the change it makes. A cancel therefore lists the mask that
    // remains.
    uint32_t maskInForce;  // 0: not in the epoll set
};

struct SequenceCase {
    const char* name;
    std::vector<StepExpectation> steps;
};

class Registering : public SubmitTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(Registering, MaskInForce) {
    std::vector<int> fds = link(Transport::SocketPair);
    jlong handle = attach(fds[0]);
    EpollEvent* chan = channelOf(handle);
    // With the send buffer full and nothing to read, neither direction can finish at once, so each
    // submitted step has to go through the queue and its registration.
    fillSendBuffer(fds[0]);  // writes are queued; reads would block anyway
    Buffers readBuffers(uniform(2, 8));
    Buffers writeBuffers(uniform(2, 8));
    Iocb readIocb = request(handle, readBuffers, kReadCallId);
    Iocb writeIocb = request(handle, writeBuffers, kWriteCallId);
    int index = 0;
    for (const StepExpectation& s : GetParam().steps) {
        SCOPED_TRACE(testing::Message() << "step " << index++);
        switch (s.step) {
            case Step::QueueRead:
                ASSERT_TRUE(submit(readIocb, 2, 1, 0, 1));
                break;
            case Step::QueueWrite:
                ASSERT_TRUE(submit(writeIocb, 2, 0, 0, 1));
                break;
            case Step::CancelRead:
                // Cancelling frees the slot, which is what lets a later step submit the same IOCB
                // again. It does not take the descriptor out of the epoll set.
                ASSERT_EQ(cancel(handle, kReadCallId), 0);
                break;
            case Step::CancelWrite:
                ASSERT_EQ(cancel(handle, kWriteCallId), 0);
                break;
            case Step::MarkWritePending:
                // Only the flag is set; there is no request behind it. This makes the first
                // registration happen while a write appears to be pending, so the following read
                // must register for both directions. The sequence clears the flag again before the
                // channel is disposed.
                chan->writePending = 1;
                break;
            case Step::ClearWritePending:
                chan->writePending = 0;
                break;
        }
        Registration reg = registration(fds[0]);
        EXPECT_EQ(reg.present, s.maskInForce != 0);
        // The channel's flag and the kernel must agree after each step, since the flag decides
        // whether the next registration is an add or a modify.
        EXPECT_EQ(chan->registered, s.maskInForce != 0 ? 1 : 0);
        if (reg.present) {
            EXPECT_EQ(reg.events, s.maskInForce);
            EXPECT_EQ(reg.data, (uint64_t)(uintptr_t)chan);
        }
    }
}

// In these sequences the mask can widen but does not narrow. ReadThenWrite goes from MASK_READ to
// MASK_READ_WRITE, and once both directions are in force, cancelling the write or queueing a read
// leaves them so.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Registering,
    ::testing::Values(
        SequenceCase{"ReadThenReadAgain",
                     {{Step::QueueRead, MASK_READ}, {Step::CancelRead, MASK_READ}, {Step::QueueRead, MASK_READ}}},
        SequenceCase{"ReadThenWrite", {{Step::QueueRead, MASK_READ}, {Step::QueueWrite, MASK_READ_WRITE}}},
        SequenceCase{"WriteFirstThenRead",
                     {{Step::QueueWrite, MASK_READ_WRITE},
                      {Step::CancelWrite, MASK_READ_WRITE},
                      {Step::QueueRead, MASK_READ_WRITE}}},
        SequenceCase{"FirstReadWhileWritePending",
                     {{Step::MarkWritePending, 0}, {Step::QueueRead, MASK_READ_WRITE}, {Step::ClearWritePending,
                                                                                       MASK_READ_WRITE}}},
        SequenceCase{"WriteAgainOnRegisteredChannel",
                     {{Step::QueueWrite, MASK_READ_WRITE},
                      {Step::CancelWrite, MASK_READ_WRITE},
                      {Step::QueueWrite, MASK_READ_WRITE}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Just-in-time requests ------------------------------------------------------------------

struct JitCase {
    const char* name;
    bool reading;
    jint count;
    bool queued;  // false: data or room waits, so the request settles at once
};

class JustInTime : public SubmitTest, public ::testing::WithParamInterface<JitCase> {};

TEST_P(JustInTime, QueuedRequestHoldsNoAddresses) {
    const JitCase& c = GetParam();
    std::vector<int> fds = link(Transport::SocketPair);
    jlong handle = attach(fds[0]);
    EpollEvent* chan = channelOf(handle);
    Buffers buffers(mixed((size_t)c.count));
    std::vector<unsigned char> incoming = pattern(buffers.total, 61);
    // The socket is prepared only where its natural state gives the wrong outcome: an empty one
    // already blocks a read and an unfilled one already accepts a write.
    if (c.reading && !c.queued) {
        writeAll(fds[1], incoming.data(), incoming.size());
    }
    if (!c.reading && c.queued) {
        fillSendBuffer(fds[0]);
    }
    Iocb iocb = request(handle, buffers, c.reading ? kReadCallId : kWriteCallId);
    std::vector<IOCBBuffer> before(iocb->buffers, iocb->buffers + c.count);

    jboolean queued = submit(iocb, c.count, c.reading ? 1 : 0, 0, 1, 1);

    ASSERT_EQ(queued != 0, c.queued);
    EXPECT_EQ(iocb->jitBufferUsed, kUnsetJit);
    struct iovec* vec = c.reading ? chan->preadvec : chan->pwritevec;
    // Has to stop the test here, because the loop below reads through `vec`.
    if (c.queued) {
        ASSERT_NE(vec, nullptr);
    }
    for (jint k = 0; k < c.count; k++) {
        SCOPED_TRACE(testing::Message() << "entry " << k);
        // While queued, neither the IOCB nor the stored vector may hold a buffer address, yet both
        // keep the lengths. A request that settles at once has used its addresses directly, and
        // they stay in place.
        EXPECT_EQ(iocb->buffers[k].address, c.queued ? 0 : before[(size_t)k].address);
        EXPECT_EQ(iocb->buffers[k].length, before[(size_t)k].length);
        if (c.queued) {
            EXPECT_EQ(vec[k].iov_base, nullptr);
            EXPECT_EQ((int64_t)vec[k].iov_len, before[(size_t)k].length);
        }
    }
    if (!c.queued) {
        EXPECT_EQ(iocb->errorCode, 0);
        EXPECT_EQ(iocb->bytes, (int64_t)buffers.total);
        // A settled request must leave no vector behind on the channel, even though one of 11
        // entries was submitted in SettledReadEleven.
        EXPECT_EQ(vec, nullptr);
    }
    if (c.reading && !c.queued) {
        EXPECT_EQ(buffers.data(), incoming);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, JustInTime,
                         ::testing::Values(JitCase{"QueuedReadOne", true, 1, true},
                                           JitCase{"QueuedReadThree", true, 3, true},
                                           JitCase{"QueuedReadTen", true, 10, true},
                                           JitCase{"QueuedReadEleven", true, 11, true},
                                           JitCase{"QueuedWriteThree", false, 3, true},
                                           JitCase{"SettledReadThree", true, 3, false},
                                           JitCase{"SettledReadEleven", true, 11, false},
                                           JitCase{"SettledWriteThree", false, 3, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Refused registrations ------------------------------------------------------------------

enum class Refusal {
    RegularFile,        // epoll refuses regular files with EPERM
    NotInSetButMarked,  // the channel believes it is registered: the modify finds nothing (ENOENT)
};

struct RefusalCase {
    const char* name;
    Refusal refusal;
    bool reading;
    jint count;
    jboolean useJITBuffer;
    const char* message;
    int64_t errorCode;
};

class RefusedRegistration : public SubmitTest, public ::testing::WithParamInterface<RefusalCase> {
protected:
    // A regular file opened so that the request's own direction fails with EBADF.
    int regularFile(bool reading) {
        char path[] = "/tmp/asyncio_submit_XXXXXX";
        int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        close(fd);
        fd = own(open(path, reading ? O_WRONLY : O_RDONLY));
        unlink(path);
        EXPECT_GE(fd, 0);
        return fd;
    }
};

TEST_P(RefusedRegistration, ThrowsAndSettlesTheRequest) {
    const RefusalCase& c = GetParam();
    int fd;
    if (c.refusal == Refusal::RegularFile) {
        fd = regularFile(c.reading);
    } else {
        fd = link(Transport::SocketPair)[0];
    }
    jlong handle = attach(fd);
    EpollEvent* chan = channelOf(handle);
    if (c.refusal == Refusal::NotInSetButMarked) {
        // The write must not succeed at once, or the request would settle before reaching epoll.
        fillSendBuffer(fd);
        // The descriptor was never added, so a channel marked as registered sends the library down
        // the modify path, and the kernel answers ENOENT where an add would have succeeded.
        chan->registered = 1;
    }
    Buffers buffers(mixed((size_t)c.count));
    Iocb iocb = request(handle, buffers, c.reading ? kReadCallId : kWriteCallId);
    std::vector<IOCBBuffer> before(iocb->buffers, iocb->buffers + c.count);

    // Queueing is forced in each case, so the failed attempt is not settled with its own errno and
    // the registration is reached.
    jboolean queued = submit(iocb, c.count, c.reading ? 1 : 0, 1, 1, c.useJITBuffer);

    EXPECT_FALSE(queued);
    ASSERT_TRUE(jvm.pending());
    Thrown thrown = jvm.last();
    EXPECT_EQ(thrown.message, c.message);
    EXPECT_EQ(thrown.code, -99);
    EXPECT_EQ(thrown.platformText, "AIO_INTERNAL_ERROR");
    EXPECT_TRUE(thrown.constructed);
    jvm.clearPending();
    // The error stored is the one from epoll, not the one from the attempt: for a regular file
    // EPERM and not EBADF, for the unregistered socket ENOENT and not EAGAIN.
    EXPECT_EQ(iocb->errorCode, c.errorCode);
    EXPECT_EQ(iocb->bytes, 0);
    EXPECT_EQ(iocb->jitBufferUsed, kUnsetJit);
    EXPECT_EQ(iocb->completed, kUnsetCompleted);
    for (jint k = 0; k < c.count; k++) {
        // The refusal comes after a just-in-time request has given up its addresses, and they are
        // not put back. A request with ordinary buffers keeps its own.
        EXPECT_EQ(iocb->buffers[k].address, c.useJITBuffer ? 0 : before[(size_t)k].address) << "entry " << k;
        EXPECT_EQ(iocb->buffers[k].length, before[(size_t)k].length) << "entry " << k;
    }
    // The channel must be as if the request had never been made: no pending flag, no vector and a
    // zero count in both directions. A leftover flag would make the next request fail as already
    // queued.
    EXPECT_EQ(chan->readPending, 0);
    EXPECT_EQ(chan->writePending, 0);
    EXPECT_EQ(chan->preadvec, nullptr);
    EXPECT_EQ(chan->pwritevec, nullptr);
    EXPECT_EQ(chan->readveccount, 0);
    EXPECT_EQ(chan->writeveccount, 0);
    EXPECT_TRUE(mutexFree(chan));
    if (c.refusal == Refusal::RegularFile) {
        EXPECT_EQ(chan->registered, 0) << "a refused add must not count as registered";
    } else {
        chan->registered = 0;  // it never was: dispose must not remove it
    }
}

// Reads and writes have different messages for a refused registration. For writes the text is the
// same whether an add or a modify failed, so only the error code tells the two apart: EPERM for
// the file, ENOENT for the socket.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedRegistration,
    ::testing::Values(
        RefusalCase{"Read", Refusal::RegularFile, true, 1, 0, "Unable to add fd for Reads to epoll file set", EPERM},
        RefusalCase{"ReadHeapArray", Refusal::RegularFile, true, 11, 0, "Unable to add fd for Reads to epoll file set",
                    EPERM},
        RefusalCase{"ReadJit", Refusal::RegularFile, true, 3, 1, "Unable to add fd for Reads to epoll file set", EPERM},
        RefusalCase{"Write", Refusal::RegularFile, false, 1, 0, "Unable to add fd to epoll file set", EPERM},
        RefusalCase{"WriteHeapArrayJit", Refusal::RegularFile, false, 11, 1, "Unable to add fd to epoll file set",
                    EPERM},
        RefusalCase{"WriteModify", Refusal::NotInSetButMarked, false, 2, 0, "Unable to add fd to epoll file set",
                    ENOENT}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
