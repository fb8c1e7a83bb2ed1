// I/O channels: creation, disposal and its refusals, release of queued requests, handles.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <memory>
#include <string>

#include "support.h"

namespace {

// Follows a channel record from creation through disposal and checks its fields, its descriptor's
// flags and the port's free list. A new record carries the live marker in magic; disposal changes
// it to the disposed marker and appends the record to the list that runs from pHead through pNext
// to pTail. A refused disposal throws a Java exception instead, and the tables pair each way to
// provoke one with the state it must leave. Most tests share the fixture's port and descriptor
// pair, while returnEpollEvent is tested on records that belong to no port.
const uint32_t kLive = 0xABADFEEDu;
const uint32_t kDisposed = 0xDEADBEEFu;

// The status flags F_SETFL can change; the access mode and O_LARGEFILE stay whatever open made them.
const int kSettableFlags = O_APPEND | O_NONBLOCK | O_ASYNC | O_DIRECT | O_NOATIME;

// Compares record addresses along pNext, so it finds this very record and not one with equal
// contents.
bool onFreeList(epollType* port, EpollEvent* chan) {
    for (EpollEvent* c = port->pHead; c != nullptr; c = c->pNext) {
        if (c == chan) {
            return true;
        }
    }
    return false;
}

class ChannelTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // The port needs the environment that the base SetUp provides, so it is made after that
        // call and released before the base TearDown.
        port = std::make_unique<Port>(env());
        ASSERT_NE(port->handle, 0);
    }
    void TearDown() override {
        port.reset();
        LibraryTest::TearDown();
    }

public:
    // Lets the lambdas of the refusal table, which are not members, reach the environment through
    // a public method.
    JNIEnv* jni() { return env(); }

    // Queues a request of `count` 16-byte buffers that would block; true when the library queued it.
    bool queue(jlong chan, bool read, int count) {
        // The buffers are a member because the iovecs of a queued request still point at them
        // after this call returns. A further call replaces them, so an earlier request must be
        // completed or dropped by then.
        storage.assign((size_t)count * 16, 0);
        iocb = std::make_unique<Iocb>((size_t)count);
        (*iocb)->pIOChan = chan;
        (*iocb)->callId = 1000 + count;
        for (int k = 0; k < count; k++) {
            iocb->setBuffer((size_t)k, storage.data() + 16 * k, 16);
        }
        return AIO(multiIO3)(env(), nullptr, iocb->address(), 0, count, read ? JNI_TRUE : JNI_FALSE, JNI_FALSE, 1,
                             JNI_FALSE) == JNI_TRUE;
    }

protected:
    void expectThrown(const char* message) {
        Thrown t = jvm.last();
        EXPECT_EQ(t.className, kHostClass);
        EXPECT_EQ(t.message, message);
        EXPECT_EQ(t.platformText, "AIO_INTERNAL_ERROR");
        EXPECT_EQ(t.code, -99);
        // With an exception pending most JNI calls are not allowed, and later checks that none is
        // pending would fail.
        jvm.clearPending();
    }

public:
    std::unique_ptr<Port> port;
    DescriptorPair pair;
    std::unique_ptr<Iocb> iocb;
    std::vector<char> storage;
};

// ---- Creation ----

struct DescriptorKind {
    const char* name;
    std::function<int()> open;  // a descriptor with O_APPEND among its status flags
};

int socketWithAppend() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        return -1;
    }
    // The peer can go at once: only the status flags of the remaining end matter here. The caller
    // closes that one.
    close(fds[1]);
    fcntl(fds[0], F_SETFL, O_APPEND);
    return fds[0];
}

int pipeWithAppend() {
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    close(fds[0]);
    fcntl(fds[1], F_SETFL, O_APPEND);
    return fds[1];
}

int fileOpenedForAppending() {
    char path[] = "/tmp/asyncio_channel_XXXXXX";
    int scratch = mkstemp(path);
    if (scratch < 0) {
        return -1;
    }
    // mkstemp opens the file without O_APPEND, so the path is opened a second time with it.
    int fd = open(path, O_WRONLY | O_APPEND);
    close(scratch);
    // The name goes now, but the file lives on until the returned descriptor is closed.
    unlink(path);
    return fd;
}

const DescriptorKind kKinds[] = {
    {"socket", socketWithAppend},
    {"pipe", pipeWithAppend},
    {"regular file", fileOpenedForAppending},
};

TEST_F(ChannelTest, NewChannelHoldsItsCreationValuesAndIsExactlyNonBlocking) {
    for (const DescriptorKind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const int fd = kind.open();
        ASSERT_GE(fd, 0);
        // O_APPEND is the starting state. After creation O_NONBLOCK alone is left, which shows
        // that the flags were replaced and not added to.
        ASSERT_EQ(fcntl(fd, F_GETFL) & kSettableFlags, O_APPEND);

        jlong handle = port->channel(fd);
        ASSERT_NE(handle, 0);
        ASSERT_FALSE(jvm.pending());
        EpollEvent* c = channelOf(handle);
        EXPECT_EQ(c->fd, fd);
        EXPECT_EQ(c->readPending, 0);
        EXPECT_EQ(c->writePending, 0);
        EXPECT_EQ(c->events, 0u);
        EXPECT_EQ(c->lastEvents, 0u);
        EXPECT_EQ(c->readCallId, 0);
        EXPECT_EQ(c->writeCallId, 0);
        EXPECT_EQ(c->preadvec, nullptr);
        EXPECT_EQ(c->pwritevec, nullptr);
        EXPECT_EQ(c->readveccount, 0);
        EXPECT_EQ(c->writeveccount, 0);
        EXPECT_EQ(c->epollFd, (*port)->epollFd);
        EXPECT_EQ(c->pPort, port->get());
        EXPECT_EQ(c->pNext, nullptr);
        EXPECT_EQ(c->unrequested, 0);
        EXPECT_EQ(c->registered, 0);
        EXPECT_EQ(c->magic, kLive);
        EXPECT_EQ(fcntl(fd, F_GETFL) & kSettableFlags, O_NONBLOCK);

        // The channel is disposed of while its descriptor is still open; the test then closes the
        // descriptor itself.
        AIO(dispose)(env(), nullptr, handle);
        EXPECT_FALSE(jvm.pending());
        close(fd);
    }
}

// ---- Disposal ----

TEST_F(ChannelTest, DisposeOfAnUnusedChannelListsItAsTheNewestRecord) {
    jlong first = port->channel(pair.fds[0]);
    jlong second = port->channel(pair.fds[1]);
    AIO(dispose)(env(), nullptr, first);
    AIO(dispose)(env(), nullptr, second);
    EXPECT_FALSE(jvm.pending());
    EXPECT_EQ(freeListLength(port->get()), 2);
    // Disposal appends at the tail: the first record stays at the head and the second becomes the
    // tail.
    EXPECT_EQ((*port)->pHead, channelOf(first));
    EXPECT_EQ((*port)->pTail, channelOf(second));
    EXPECT_EQ(channelOf(first)->magic, kDisposed);
    EXPECT_EQ(channelOf(second)->magic, kDisposed);
}

struct Refusal {
    const char* name;
    // Brings the channel into the state under test; may close the pair's first descriptor.
    std::function<void(ChannelTest&, jlong)> prepare;
    const char* message;
    // The value of magic that the refused call must leave behind.
    uint32_t markerAfter;
    bool listedAfter;
    // What a second attempt throws. It differs for the closed descriptor: the first attempt fails
    // to take it out of the epoll set but leaves the disposed marker, so the retry counts as a
    // double dispose.
    const char* messageOnRetry;
};

class DisposeRefusalTest : public ChannelTest, public ::testing::WithParamInterface<Refusal> {};

const Refusal kRefusals[] = {
    {"second dispose",
     [](ChannelTest& t, jlong chan) { AIO(dispose)(t.jni(), nullptr, chan); }, "Double Dispose", kDisposed, true,
     "Double Dispose"},
    {"unknown marker", [](ChannelTest&, jlong chan) { channelOf(chan)->magic = 0x12345678u; }, "Nuked Memory!!!",
     0x12345678u, false, "Nuked Memory!!!"},
    {"registered, descriptor already closed",
     [](ChannelTest& t, jlong chan) {
         // Queueing a read puts the descriptor into the epoll set. Closing it afterwards leaves
         // dispose with a number it can no longer remove.
         ASSERT_TRUE(t.queue(chan, true, 1));
         ASSERT_EQ(channelOf(chan)->registered, 1);
         t.pair.closeEnd(0);
     },
     "Unable to remove fd from epoll file set", kDisposed, false, "Double Dispose"},
};

TEST_P(DisposeRefusalTest, ThrowsAndLeavesTheRecordAsItWas) {
    const Refusal& r = GetParam();
    jlong chan = port->channel(pair.fds[0]);
    ASSERT_NE(chan, 0);
    EpollEvent* c = channelOf(chan);
    ASSERT_NO_FATAL_FAILURE(r.prepare(*this, chan));
    ASSERT_FALSE(jvm.pending());
    // Counted after prepare, which in the second-dispose case has already listed the record. The
    // refused call must not list it twice, so the length stays at 1.
    const int listed = freeListLength(port->get());
    const struct iovec* queuedVec = c->preadvec;

    AIO(dispose)(env(), nullptr, chan);
    expectThrown(r.message);
    EXPECT_EQ(c->magic, r.markerAfter);
    EXPECT_EQ(onFreeList(port->get(), c), r.listedAfter);
    EXPECT_EQ(freeListLength(port->get()), r.listedAfter ? listed : 0);
    // The record keeps whatever request it held.
    EXPECT_EQ(c->preadvec, queuedVec);

    AIO(dispose)(env(), nullptr, chan);
    expectThrown(r.messageOnRetry);
    EXPECT_EQ(onFreeList(port->get(), c), r.listedAfter);

    if (r.markerAfter != kDisposed) {
        // With the live marker back the same record can be disposed of normally, so the refusal
        // did no lasting harm to it.
        c->magic = kLive;
        AIO(dispose)(env(), nullptr, chan);
        EXPECT_FALSE(jvm.pending());
        EXPECT_TRUE(onFreeList(port->get(), c));
    } else if (!r.listedAfter) {
        // Stranded: off the free list, kept by the port, which frees it with its arrays when it closes.
        EXPECT_EQ((*port)->pStranded, c);
    }
}

INSTANTIATE_TEST_SUITE_P(Channels, DisposeRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                             // Test names may not contain spaces or punctuation, so "second
                             // dispose" becomes second_dispose.
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 if (!isalnum((unsigned char)ch)) ch = '_';
                             }
                             return name;
                         });

struct QueuedRequest {
    bool read;
    int buffers;  // up to 10 are first gathered on the stack, more on the heap
};

// One and twelve buffers lie on either side of the limit of 10, for both directions.
const QueuedRequest kQueued[] = {{true, 1}, {true, 12}, {false, 1}, {false, 12}};

TEST_F(ChannelTest, DisposeDropsAQueuedRequestAndFreesItsIovecs) {
    // Whether the arrays are freed (rather than just forgotten) is LeakSanitizer's and interpose_ports' part.
    for (const QueuedRequest& q : kQueued) {
        SCOPED_TRACE(std::string(q.read ? "read" : "write") + " of " + std::to_string(q.buffers) + " buffers");
        DescriptorPair local;
        jlong chan = port->channel(local.fds[0]);
        // A read on an empty socket would block by itself, while a write does so only once the
        // send buffer is full.
        if (!q.read) {
            ASSERT_NO_FATAL_FAILURE(fillSendBuffer(local.fds[0]));
        }
        ASSERT_TRUE(queue(chan, q.read, q.buffers));
        EpollEvent* c = channelOf(chan);
        ASSERT_NE(q.read ? c->preadvec : c->pwritevec, nullptr);
        ASSERT_EQ(q.read ? c->readveccount : c->writeveccount, q.buffers);

        AIO(dispose)(env(), nullptr, chan);
        EXPECT_FALSE(jvm.pending());
        EXPECT_EQ(c->preadvec, nullptr);
        EXPECT_EQ(c->pwritevec, nullptr);
        EXPECT_EQ(c->readveccount, 0);
        EXPECT_EQ(c->writeveccount, 0);
        // The pending flag stays; the disposed marker is what keeps the request from ever running.
        EXPECT_EQ(q.read ? c->readPending : c->writePending, 1);
        EXPECT_TRUE(onFreeList(port->get(), c));

        // A peer that now makes the descriptor ready produces no completion.
        char byte = 'x';
        // The byte makes the descriptor readable; a read that had survived disposal would be
        // completed by the harvest below.
        writeAll(local.fds[1], &byte, 1);
        Iocb completion;
        jlongArray records = jvm.newLongArray({completion.address()});
        EXPECT_EQ(AIO(getioev3)(env(), nullptr, records, 1, 0, port->handle), 0);
        EXPECT_EQ(completion->completed, 0);
    }
}

// ---- returnEpollEvent ----

struct HeldArrays {
    const char* name;
    bool array;      // the side holds an array
    int64_t count;   // its count
    bool released;   // whether the library frees the array and clears pointer and count
};

// The count alone decides: with 0 an array is left in place, and with 3 but no array the count is
// still cleared.
const HeldArrays kHeld[] = {
    {"array and count", true, 2, true},
    {"count without array (cancelled)", false, 3, true},
    {"array with count 0", true, 0, false},
    {"nothing", false, 0, false},
};

TEST(Channels, ReturnEpollEventReleasesOnlySidesWithAPositiveCount) {
    for (const HeldArrays& h : kHeld) {
        SCOPED_TRACE(h.name);
        EpollEvent* c = getEpollEvent();
        ASSERT_NE(c, nullptr);
        // Taken from malloc because returnEpollEvent may free them; each side gets its own array,
        // as both are released separately.
        struct iovec* readVec = h.array ? (struct iovec*)malloc(sizeof(struct iovec) * 2) : nullptr;
        struct iovec* writeVec = h.array ? (struct iovec*)malloc(sizeof(struct iovec) * 2) : nullptr;
        c->preadvec = readVec;
        c->pwritevec = writeVec;
        c->readveccount = h.count;
        c->writeveccount = h.count;
        // Non-zero values, so the checks after the call can tell that pending flags and call ids
        // are left alone.
        c->readPending = 1;
        c->writePending = 1;
        c->readCallId = 5;
        c->writeCallId = 6;

        returnEpollEvent(c);

        EXPECT_EQ(c->preadvec, h.released ? nullptr : readVec);
        EXPECT_EQ(c->pwritevec, h.released ? nullptr : writeVec);
        EXPECT_EQ(c->readveccount, h.released ? 0 : h.count);
        EXPECT_EQ(c->writeveccount, h.released ? 0 : h.count);
        EXPECT_EQ(c->readPending, 1);
        EXPECT_EQ(c->writePending, 1);
        EXPECT_EQ(c->readCallId, 5);
        EXPECT_EQ(c->writeCallId, 6);
        if (!h.released) {
            // Still ours: a double free here would show under AddressSanitizer.
            free(readVec);
            free(writeVec);
        }
        // The record was never given to a port, so the test itself has to destroy the mutex and
        // free the memory.
        pthread_mutex_destroy(&c->mutex);
        free(c);
    }
}

// ---- Handles at full pointer width ----

TEST_F(ChannelTest, HandlesAbove4GiBDesignateTheirRecords) {
    jlong handle = port->channel(pair.fds[0]);
    ASSERT_NE(handle, 0);
    // A handle cut to 32 bits would still be right for a record below 4 GiB, so the test means
    // something only when both handles need more. For example, 0x7f0012345678 would shrink to
    // 0x12345678 and name another address.
    if ((uint64_t)port->handle <= 0xFFFFFFFFull || (uint64_t)handle <= 0xFFFFFFFFull) {
        GTEST_SKIP() << "malloc gave records below 4 GiB here (port " << std::hex << port->handle << ", channel "
                     << handle << "), so a truncated handle would go unnoticed";
    }
    EpollEvent* c = channelOf(handle);
    // The port handle was followed at full width: the channel names the very port record.
    EXPECT_EQ(c->pPort, port->get());
    EXPECT_EQ(c->epollFd, (*port)->epollFd);

    // A completion names the channel by the same handle.
    char buffer[8];
    Iocb request;
    request->pIOChan = handle;
    request->callId = 9;
    request.setBuffer(0, buffer, sizeof buffer);
    ASSERT_TRUE(AIO(multiIO3)(env(), nullptr, request.address(), 0, 1, JNI_TRUE, JNI_FALSE, 1, JNI_FALSE));
    writeAll(pair.fds[1], "ab", 2);
    // A block separate from the request, so the handle found in it can only have been written by
    // the harvest.
    Iocb completion;
    jlongArray records = jvm.newLongArray({completion.address()});
    ASSERT_EQ(AIO(getioev3)(env(), nullptr, records, 1, 5000, port->handle), 1);
    EXPECT_EQ(completion->pIOChan, handle);

    // Dispose follows the handle to the same record and lists it on that port.
    AIO(dispose)(env(), nullptr, handle);
    EXPECT_FALSE(jvm.pending());
    EXPECT_EQ(c->magic, kDisposed);
    // The dispose call is given no port, so it has to find this list through the channel record.
    EXPECT_EQ((*port)->pTail, c);
}

}  // namespace
