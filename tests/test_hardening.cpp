// Host mistakes answered with an exception instead of a crash, each tried in a process of its own,
// and the faults of unlucky interleavings: a forced read after a reset, retired records behind a
// harvest that waits without a time-out.
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "completion_support.h"

namespace {

class HostMistakeTest : public PortTest {
public:
    // Runs body in a child process, so that a crash fails this test instead of ending the suite.
    void expectNoCrash(const std::function<void()>& body) {
        fflush(stdout);
        pid_t child = fork();
        ASSERT_NE(child, -1) << strerror(errno);
        if (child == 0) {
            body();
            fflush(stdout);
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_FALSE(WIFSIGNALED(status)) << "the case crashed with signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the case failed in its process (its output is above)";
    }

    // The host's exception with code -99 and the given message is pending; clears it.
    void expectRefused(const char* message) {
        ASSERT_TRUE(jvm.pending()) << "nothing was thrown";
        Thrown thrown = jvm.last();
        EXPECT_TRUE(thrown.constructed);
        EXPECT_EQ(thrown.message, message);
        EXPECT_EQ(thrown.code, ERROR_INTERNAL);
        EXPECT_EQ(thrown.platformText, "AIO_INTERNAL_ERROR");
        jvm.clearPending();
    }

    jboolean submitRead(Iocb& iocb) {
        return AIO(multiIO3)(env(), nullptr, iocb.address(), 0, (jint)iocb.capacity(), JNI_TRUE, JNI_FALSE, 1,
                             JNI_FALSE);
    }

    using LibraryTest::env;
    using LibraryTest::jvm;
    using PortTest::attach;
    using PortTest::expectCompletion;
    using PortTest::pipePair;
    using PortTest::registerByHand;
    using PortTest::tcpPair;
    using PortTest::cancel;
    using PortTest::harvest;
    using PortTest::port;
    using PortTest::retire;
    using PortTest::socketPair;
};

struct MistakeCase {
    const char* name;
    void (*run)(HostMistakeTest& t);
};

void submitWithIocbAddressZero(HostMistakeTest& t) {
    jboolean queued = AIO(multiIO3)(t.env(), nullptr, 0, 0, 1, JNI_TRUE, JNI_FALSE, 1, JNI_FALSE);
    EXPECT_EQ(queued, JNI_FALSE);
    t.expectRefused("IOCB address is 0");
}

void submitWithChannelZero(HostMistakeTest& t) {
    Request read(0, 7, {8});
    read.iocb->errorCode = kUntouched;
    EXPECT_EQ(t.submitRead(read.iocb), JNI_FALSE);
    t.expectRefused("IOCB names no channel (pIOChan is 0)");
    EXPECT_EQ(read.iocb->errorCode, kUntouched);
}

void submitOnADisposedChannel(HostMistakeTest& t) {
    DescriptorPair& pair = t.socketPair();
    jlong chan = t.attach(pair.fds[0]);
    t.retire(chan);
    Request read(chan, 7, {8});
    read.iocb->errorCode = kUntouched;
    for (bool force : {false, true}) {
        jboolean queued = AIO(multiIO3)(t.env(), nullptr, read.iocb.address(), 0, 1, JNI_TRUE,
                                        force ? JNI_TRUE : JNI_FALSE, 1, JNI_FALSE);
        EXPECT_EQ(queued, JNI_FALSE);
        t.expectRefused("Request on a disposed channel");
    }
    EpollEvent* record = channelOf(chan);
    EXPECT_EQ(record->readPending, 0);
    EXPECT_EQ(record->preadvec, nullptr);
    EXPECT_EQ(record->registered, 0);
    EXPECT_FALSE(registrationOf(t.port()->epollFd, pair.fds[0]).present);
    EXPECT_EQ(read.iocb->errorCode, kUntouched);
}

// The vectored call refuses the count; the request settles with its errno, forced or not.
void submitWithANegativeCount(HostMistakeTest& t) {
    DescriptorPair& pair = t.socketPair();
    jlong chan = t.attach(pair.fds[0]);
    Request read(chan, 7, {8});
    for (jboolean force : {JNI_FALSE, JNI_TRUE}) {
        read.iocb->errorCode = kUntouched;
        EXPECT_EQ(AIO(multiIO3)(t.env(), nullptr, read.iocb.address(), 0, -1, JNI_TRUE, force, 1, JNI_FALSE),
                  JNI_FALSE);
        EXPECT_FALSE(t.jvm.pending());
        EXPECT_EQ(read.iocb->errorCode, EINVAL);
        EXPECT_EQ(read.iocb->bytes, 0);
        EXPECT_EQ(channelOf(chan)->readPending, 0);
    }
}

void cancelOnChannelZero(HostMistakeTest& t) {
    EXPECT_EQ(t.cancel(0, 7), 1);
    EXPECT_FALSE(t.jvm.pending());
}

void errorStringIntoNullArray(HostMistakeTest& t) {
    EXPECT_EQ(AIO(getErrorString)(t.env(), nullptr, EAGAIN, nullptr), 0);
    t.expectRefused("Null byte array for the error text");
}

void harvestWithARecordAddressZero(HostMistakeTest& t) {
    DescriptorPair& pair = t.socketPair();
    jlong chan = t.attach(pair.fds[0]);
    Request read(chan, 31, {4});
    ASSERT_TRUE(read.submit(t.env(), true));
    writeAll(pair.fds[1], "data", 4);
    Records records(t.jvm, 2);
    jlongArray withZero = t.jvm.newLongArray({records.addresses()[0], 0});

    EXPECT_EQ(AIO(getioev3)(t.env(), nullptr, withZero, 2, kEventWait, t.port().handle), 0);
    t.expectRefused("Completion record address is 0");
    EXPECT_EQ(channelOf(chan)->readPending, 1) << "the refused call consumed the completion";
    EXPECT_TRUE(records.untouched(0));

    ASSERT_EQ(t.harvest(records, 1), 1);
    t.expectCompletion(records[0], chan, 31, 0, 4);
    EXPECT_EQ(memcmp(read.data.data(), "data", 4), 0);
}

void closePortDuringAHarvest(HostMistakeTest& t) {
    DescriptorPair& pair = t.socketPair();
    jlong chan = t.attach(pair.fds[0]);
    Request read(chan, 41, {4});
    ASSERT_TRUE(read.submit(t.env(), true));
    Records records(t.jvm, 1);
    std::atomic<jint> got{-1};
    std::thread harvester([&] { got = t.harvest(records, 1, 30000); });
    EXPECT_TRUE(waitUntil([&] { return harvestsInProgress(t.port().get()) != 0; }));

    AIO(closeport2)(t.env(), nullptr, t.port().handle);
    t.expectRefused("Port has a harvest in progress");

    writeAll(pair.fds[1], "late", 4);
    harvester.join();
    ASSERT_EQ(got.load(), 1) << "the port stopped working after the refused close";
    t.expectCompletion(records[0], chan, 41, 0, 4);
}

// A second request of a direction while one is queued: refused before its attempt, so the data
// waiting (or the room to write) goes to the queued request, which completes as if nothing happened.
void secondRequestWhileOneIsQueued(HostMistakeTest& t, bool reading) {
    DescriptorPair& pair = t.socketPair();
    jlong chan = t.attach(pair.fds[0]);
    if (!reading) {
        ASSERT_NO_FATAL_FAILURE(fillSendBuffer(pair.fds[0], kSmallSendBuffer));
    }
    Request first(chan, 81, {4});
    Request second(chan, 82, {4});
    std::fill(second.data.begin(), second.data.end(), 0xEE);
    memcpy(first.data.data(), "1st!", 4);
    second.iocb->errorCode = kUntouched;
    ASSERT_TRUE(first.submit(t.env(), reading));
    if (reading) {
        writeAll(pair.fds[1], "data", 4);
    }

    EXPECT_FALSE(second.submit(t.env(), reading));
    t.expectRefused(reading ? "Read already queued on this channel" : "Write already queued on this channel");
    EXPECT_EQ(second.iocb->errorCode, kUntouched);
    EXPECT_EQ(second.data, std::vector<unsigned char>(4, 0xEE)) << "the refused read ran its attempt";

    if (!reading) {
        std::vector<unsigned char> drain(1 << 20);
        while (recv(pair.fds[1], drain.data(), drain.size(), MSG_DONTWAIT) > 0) {
        }
    }
    Records records(t.jvm, 1);
    ASSERT_EQ(t.harvest(records, 1), 1) << "the queued request was lost";
    t.expectCompletion(records[0], chan, 81, 0, 4);
    if (reading) {
        EXPECT_EQ(memcmp(first.data.data(), "data", 4), 0);
    } else {
        std::vector<unsigned char> tail = readExactly(pair.fds[1], 4);
        EXPECT_EQ(std::string(tail.begin(), tail.end()), "1st!");
    }
    EXPECT_EQ(t.cancel(chan, 82), 1) << "the refused request was queued after all";
}

void secondReadWhileOneIsQueued(HostMistakeTest& t) {
    secondRequestWhileOneIsQueued(t, true);
}

void secondWriteWhileOneIsQueued(HostMistakeTest& t) {
    secondRequestWhileOneIsQueued(t, false);
}

// A plain read whose first address is 0 is a bad address like any other, settled at once or
// harvested: EFAULT, and the completion record, which here holds no buffer descriptor at all, is
// not taken for a spare buffer.
void plainReadIntoAddressZero(HostMistakeTest& t) {
    for (bool dataFirst : {true, false}) {
        SCOPED_TRACE(dataFirst ? "data waiting" : "data arriving later");
        DescriptorPair& pair = t.socketPair();
        jlong chan = t.attach(pair.fds[0]);
        Request read(chan, 91, {8});
        read.iocb->buffers[0].address = 0;
        if (dataFirst) {
            writeAll(pair.fds[1], "socketed", 8);
        }
        // Forced when nothing waits: an emulator may check the address before the socket and fail
        // the attempt with EFAULT, where the kernel says EAGAIN first.
        jboolean force = dataFirst ? JNI_FALSE : JNI_TRUE;
        bool queued = AIO(multiIO3)(t.env(), nullptr, read.iocb.address(), 0, 1, JNI_TRUE, force, 1, JNI_FALSE);
        EXPECT_FALSE(t.jvm.pending());
        if (dataFirst) {
            EXPECT_FALSE(queued);
            EXPECT_EQ(read.iocb->errorCode, EFAULT);
            EXPECT_EQ(read.iocb->bytes, 0);
        } else {
            ASSERT_TRUE(queued);
            writeAll(pair.fds[1], "socketed", 8);
            Iocb record(0);
            jlongArray records = t.jvm.newLongArray({record.address()});
            ASSERT_EQ(AIO(getioev3)(t.env(), nullptr, records, 1, kEventWait, t.port().handle), 1);
            t.expectCompletion(record.get(), chan, 91, EFAULT, 0);
        }
        std::vector<unsigned char> kept = readExactly(pair.fds[0], 8);
        EXPECT_EQ(std::string(kept.begin(), kept.end()), "socketed") << "the bytes went somewhere";
    }
}

// A port with a live channel is not closed: the channel's requests and disposal need it. It keeps
// working and closes once the channel is disposed.
void closePortWithALiveChannel(HostMistakeTest& t) {
    DescriptorPair& pair = t.socketPair();
    jlong chan = t.attach(pair.fds[0]);
    Request read(chan, 43, {4});
    ASSERT_TRUE(read.submit(t.env(), true));

    AIO(closeport2)(t.env(), nullptr, t.port().handle);
    t.expectRefused("Port has live channels attached");

    writeAll(pair.fds[1], "late", 4);
    Records records(t.jvm, 1);
    ASSERT_EQ(t.harvest(records, 1), 1) << "the port stopped working after the refused close";
    t.expectCompletion(records[0], chan, 43, 0, 4);
    t.retire(chan);
    AIO(closeport2)(t.env(), nullptr, t.port().handle);
    EXPECT_FALSE(t.jvm.pending()) << "the port did not close once its channel was disposed";
}

// A disposal that epoll refused still retires the channel: the port then closes, freeing the record.
void closePortAfterARefusedDisposal(HostMistakeTest& t) {
    DescriptorPair& pair = t.socketPair();
    jlong chan = t.attach(pair.fds[0]);
    Request read(chan, 44, {4});
    ASSERT_TRUE(read.submit(t.env(), true));
    pair.closeEnd(0);
    t.retire(chan);
    t.expectRefused("Unable to remove fd from epoll file set");

    AIO(closeport2)(t.env(), nullptr, t.port().handle);
    EXPECT_FALSE(t.jvm.pending()) << "the stranded channel still counted as live";
}

const MistakeCase kMistakes[] = {
    {"SubmitWithIocbAddressZero", submitWithIocbAddressZero},
    {"SubmitWithChannelZero", submitWithChannelZero},
    {"SubmitOnADisposedChannel", submitOnADisposedChannel},
    {"SubmitWithANegativeCount", submitWithANegativeCount},
    {"CancelOnChannelZero", cancelOnChannelZero},
    {"ErrorStringIntoNullArray", errorStringIntoNullArray},
    {"HarvestWithARecordAddressZero", harvestWithARecordAddressZero},
    {"ClosePortDuringAHarvest", closePortDuringAHarvest},
    {"SecondReadWhileOneIsQueued", secondReadWhileOneIsQueued},
    {"SecondWriteWhileOneIsQueued", secondWriteWhileOneIsQueued},
    {"PlainReadIntoAddressZero", plainReadIntoAddressZero},
    {"ClosePortWithALiveChannel", closePortWithALiveChannel},
    {"ClosePortAfterARefusedDisposal", closePortAfterARefusedDisposal},
};

class HostMistake : public HostMistakeTest, public ::testing::WithParamInterface<MistakeCase> {};

TEST_P(HostMistake, GetsAClearOutcomeAndTheLibraryGoesOn) {
    expectNoCrash([this] { GetParam().run(*this); });
}

INSTANTIATE_TEST_SUITE_P(Hardening, HostMistake, ::testing::ValuesIn(kMistakes),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Where the host's constructor runs ----------------------------------------------------------

// The host's exception constructor runs under the channel's mutex only for a disposal of a record in
// the wrong state and for a registration epoll refused; every other refusal of a channel operation
// is raised after the mutex is released.
struct ConstructorCase {
    const char* name;
    jlong (*prepare)(HostMistakeTest& t);  // the channel whose mutex is watched
    void (*mistake)(HostMistakeTest& t, jlong chan);
    const char* message;
    bool underMutex;
};

jlong liveChannel(HostMistakeTest& t) {
    return t.attach(t.socketPair().fds[0]);
}

jlong disposedChannel(HostMistakeTest& t) {
    jlong chan = liveChannel(t);
    t.retire(chan);
    return chan;
}

jlong channelWithReadQueued(HostMistakeTest& t) {
    jlong chan = liveChannel(t);
    Request read(chan, 1, {4});
    EXPECT_TRUE(read.submit(t.env(), true));
    return chan;
}

jlong channelWithWriteQueued(HostMistakeTest& t) {
    DescriptorPair& pair = t.socketPair();
    jlong chan = t.attach(pair.fds[0]);
    fillSendBuffer(pair.fds[0], kSmallSendBuffer);
    Request write(chan, 2, {4});
    EXPECT_TRUE(write.submit(t.env(), false));
    return chan;
}

// A channel over a regular file, which epoll refuses to watch; opened so that the attempt fails.
jlong fileChannel(HostMistakeTest& t, int flags) {
    char path[] = "/tmp/asyncio_hardening_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    fd = open(path, flags);
    unlink(path);
    return t.attach(fd);
}

void submitForced(HostMistakeTest& t, jlong chan, bool read) {
    Request request(chan, 3, {4});
    AIO(multiIO3)(t.env(), nullptr, request.iocb.address(), 0, 1, read ? JNI_TRUE : JNI_FALSE, JNI_TRUE, 1, JNI_FALSE);
}

const ConstructorCase kConstructorCases[] = {
    {"DoubleDispose", disposedChannel, [](HostMistakeTest& t, jlong chan) { AIO(dispose)(t.env(), nullptr, chan); },
     "Double Dispose", true},
    {"ReadRegistrationRefused", [](HostMistakeTest& t) { return fileChannel(t, O_WRONLY); },
     [](HostMistakeTest& t, jlong chan) {
         submitForced(t, chan, true);
         close(channelOf(chan)->fd);
     },
     "Unable to add fd for Reads to epoll file set", true},
    {"WriteRegistrationRefused", [](HostMistakeTest& t) { return fileChannel(t, O_RDONLY); },
     [](HostMistakeTest& t, jlong chan) {
         submitForced(t, chan, false);
         close(channelOf(chan)->fd);
     },
     "Unable to add fd to epoll file set", true},
    {"RequestOnADisposedChannel", disposedChannel, [](HostMistakeTest& t, jlong chan) { submitForced(t, chan, true); },
     "Request on a disposed channel", false},
    {"ReadAlreadyQueued", channelWithReadQueued, [](HostMistakeTest& t, jlong chan) { submitForced(t, chan, true); },
     "Read already queued on this channel", false},
    {"WriteAlreadyQueued", channelWithWriteQueued,
     [](HostMistakeTest& t, jlong chan) { submitForced(t, chan, false); }, "Write already queued on this channel",
     false},
};

class ConstructorPlace : public HostMistakeTest, public ::testing::WithParamInterface<ConstructorCase> {};

TEST_P(ConstructorPlace, ChannelMutexIsHeldOnlyWhereDocumented) {
    const ConstructorCase& c = GetParam();
    jlong chan = c.prepare(*this);
    ASSERT_FALSE(HasFatalFailure());
    std::optional<bool> held;
    jvm.inConstructor = [&] {
        int rc = pthread_mutex_trylock(&channelOf(chan)->mutex);
        held = rc == EBUSY;
        if (rc == 0) {
            pthread_mutex_unlock(&channelOf(chan)->mutex);
        }
    };
    c.mistake(*this, chan);
    jvm.inConstructor = nullptr;
    expectRefused(c.message);
    ASSERT_TRUE(held.has_value()) << "no host exception was constructed";
    EXPECT_EQ(*held, c.underMutex);
}

INSTANTIATE_TEST_SUITE_P(Hardening, ConstructorPlace, ::testing::ValuesIn(kConstructorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A just-in-time read fills no more of the completion record's spare buffer than the record says
// it holds; a record that gives no length takes the read's own length, as before.
struct SpareCase {
    const char* name;
    int64_t spareLength;  // what the record says
    size_t expectedBytes;
};

class SpareBufferTest : public HostMistakeTest, public ::testing::WithParamInterface<SpareCase> {};

TEST_P(SpareBufferTest, ReadFillsNoMoreThanTheRecordHolds) {
    const SpareCase& c = GetParam();
    constexpr size_t kQueued = 64;
    DescriptorPair& pair = socketPair();
    jlong chan = attach(pair.fds[0]);
    Request read(chan, 51, {kQueued});
    ASSERT_TRUE(read.submit(env(), true, true));
    auto payload = pattern(kQueued, 9);
    writeAll(pair.fds[1], payload.data(), payload.size());
    std::vector<unsigned char> spare(kQueued, 0xEE);
    Iocb record(1);
    record.setBuffer(0, spare.data(), (size_t)c.spareLength);
    jlongArray records = jvm.newLongArray({record.address()});

    ASSERT_EQ(AIO(getioev3)(env(), nullptr, records, 1, kEventWait, port().handle), 1);

    expectCompletion(record.get(), chan, 51, 0, (int64_t)c.expectedBytes, 1);
    EXPECT_TRUE(std::equal(payload.begin(), payload.begin() + (long)c.expectedBytes, spare.begin()));
    EXPECT_TRUE(std::all_of(spare.begin() + (long)c.expectedBytes, spare.end(), [](unsigned char b) { return b == 0xEE; }))
        << "the read wrote past the length the record gave";
    EXPECT_EQ(record->buffers[0].length, c.spareLength);
    std::vector<unsigned char> rest = readExactly(pair.fds[0], kQueued - c.expectedBytes);
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), payload.begin() + (long)c.expectedBytes));
}

INSTANTIATE_TEST_SUITE_P(Hardening, SpareBufferTest,
                         ::testing::Values(SpareCase{"Shorter", 16, 16}, SpareCase{"Equal", 64, 64},
                                           SpareCase{"Longer", 128, 64}, SpareCase{"NoLengthGiven", 0, 64}),
                         [](const auto& info) { return std::string(info.param.name); });

// A read that would block again gives the spare buffer back whole: the next record's length rules.
TEST_F(HostMistakeTest, SpareBufferClampIsUndoneWhenTheReadWouldBlock) {
    DescriptorPair& pair = socketPair();
    jlong chan = attach(pair.fds[0]);
    Request read(chan, 52, {32});
    ASSERT_TRUE(read.submit(env(), true, true));
    Records small(jvm, 1, 8);
    // Read readiness for the channel without data on its descriptor: the read would block.
    DescriptorPair& stray = pipePair();
    writeAll(stray.fds[1], "x", 1);
    registerByHand(EPOLL_CTL_ADD, stray.fds[0], chan, EPOLLIN | EPOLLET);
    ASSERT_EQ(harvest(small, 1, 0), 0);
    registerByHand(EPOLL_CTL_DEL, stray.fds[0], chan, 0);
    ASSERT_EQ(channelOf(chan)->readPending, 1);
    EXPECT_EQ(channelOf(chan)->preadvec[0].iov_base, nullptr);
    EXPECT_EQ(channelOf(chan)->preadvec[0].iov_len, 32u);

    auto payload = pattern(32, 3);
    writeAll(pair.fds[1], payload.data(), payload.size());
    Records large(jvm, 1, 32);
    ASSERT_EQ(harvest(large, 1), 1);
    expectCompletion(large[0], chan, 52, 0, 32, 1);
}

// ---- Faults of interleavings -------------------------------------------------------------------

class StrandedTest : public HostMistakeTest {};

// After a reset whose event a harvest took with nothing queued, a forced read fails at once with
// the reset and is queued; no new edge comes for the registered descriptor, so the library has
// epoll report it again and a harvest completes the read.
TEST_F(StrandedTest, ForcedReadAfterAHardErrorStillCompletes) {
    DescriptorPair& pair = tcpPair();
    jlong chan = attach(pair.fds[0]);
    Request first(chan, 61, {8});
    ASSERT_TRUE(first.submit(env(), true));
    ASSERT_EQ(cancel(chan, 61), 0);
    linger abort{1, 0};
    ASSERT_EQ(setsockopt(pair.fds[1], SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    pair.closeEnd(1);
    Records records(jvm, 1);
    ASSERT_EQ(harvest(records, 1), 0) << "the reset's event yields no completion with nothing queued";
    ASSERT_NE(channelOf(chan)->lastEvents & MASK_BROKEN, 0u);

    Request forced(chan, 62, {8});
    forced.iocb->errorCode = kUntouched;
    ASSERT_EQ(AIO(multiIO3)(env(), nullptr, forced.iocb.address(), 0, 1, JNI_TRUE, JNI_TRUE, 1, JNI_FALSE), JNI_TRUE);
    EXPECT_EQ(forced.iocb->errorCode, kUntouched);

    ASSERT_EQ(harvest(records, 1), 1) << "the forced read was stranded";
    EXPECT_EQ(records[0]->callId, 62);
    EXPECT_EQ(records[0]->pIOChan, chan);
    EXPECT_NE(records[0]->errorCode, 0);
    EXPECT_EQ(records[0]->bytes, 0);
    EXPECT_EQ(records[0]->completed, 1);
}

// A read forced after would-block keeps the edge it waits for: no extra registration change.
TEST_F(StrandedTest, ForcedReadThatWouldBlockWaitsForItsData) {
    DescriptorPair& pair = socketPair();
    jlong chan = attach(pair.fds[0]);
    Request first(chan, 71, {4});
    ASSERT_TRUE(first.submit(env(), true));
    ASSERT_EQ(cancel(chan, 71), 0);
    Request forced(chan, 72, {4});
    ASSERT_EQ(AIO(multiIO3)(env(), nullptr, forced.iocb.address(), 0, 1, JNI_TRUE, JNI_TRUE, 0, JNI_FALSE), JNI_TRUE);
    Records records(jvm, 1);
    EXPECT_EQ(harvest(records, 1, 0), 0);
    writeAll(pair.fds[1], "four", 4);
    ASSERT_EQ(harvest(records, 1), 1);
    expectCompletion(records[0], chan, 72, 0, 4);
}

// The library waits in slices, but the host's time-out is kept whole: the call returns no sooner.
TEST_F(StrandedTest, WaitLongerThanASliceLastsItsWholeTimeOut) {
    Records records(jvm, 1);
    const jint timeout = HARVEST_SLICE_MS * 2 + 50;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(harvest(records, 1, timeout), 0);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(elapsed.count(), timeout);
    EXPECT_TRUE(records.untouched(0));
    EXPECT_FALSE(jvm.pending());
}

}  // namespace
