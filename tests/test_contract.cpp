// The threading contract a host may rely on (docs/natives.md, "Threading contract"): what a
// submitting thread wrote before aio_multiIO3 is visible to the thread that harvests the request's
// completion; a request's IOCB is the host's again once aio_multiIO3 has returned; a queued write
// completes with what one transfer moved; a listening socket waits for a connection with a forced read.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "completion_support.h"

// ThreadSanitizer takes a write to a descriptor and a read from its peer (and epoll_ctl before
// epoll_wait) for synchronisation. Without that, the only edge from the submitting thread to the
// harvesting one is the library's own, which is what the happens-before test is about.
extern "C" const char* __tsan_default_options() {
    return "io_sync=0";
}

namespace {

class ContractTest : public PortTest {};

constexpr int64_t kRounds = 20000;

// Each round: the submitter writes `note` (plain memory, no synchronisation of its own), queues a
// one-byte read and sends the byte; the harvester checks `note` once the read's completion is in its
// record. The harvester's `handled` orders only its own reads before the submitter's next write.
TEST_F(ContractTest, HarvestSeesWhatTheSubmitterWroteBeforeSubmitting) {
    DescriptorPair& pair = socketPair();
    jlong chan = attach(pair.fds[0]);
    Request read(chan, 0, {1});
    Records records(jvm, 1);
    int64_t note = -1;
    std::atomic<int64_t> handled{-1};
    std::atomic<bool> failed{false};
    std::string failure;
    std::thread harvester([&] {
        for (int64_t round = 0; round < kRounds && !failed.load(); round++) {
            jint n = harvest(records, 1);
            if (n != 1 || records[0]->callId != round || note != round) {
                failure = "round " + std::to_string(round) + ": " + std::to_string(n) + " completions, call id " +
                          std::to_string(records[0]->callId) + ", note " + std::to_string(note);
                failed = true;
            }
            handled.store(round, std::memory_order_release);
        }
    });
    for (int64_t round = 0; round < kRounds && !failed.load(); round++) {
        while (handled.load(std::memory_order_acquire) != round - 1 && !failed.load()) {
            std::this_thread::yield();
        }
        note = round;
        read.iocb->callId = round;
        if (!read.submit(env(), true)) {
            failure = "round " + std::to_string(round) + ": the read was not queued";
            failed = true;
            break;
        }
        writeAll(pair.fds[1], "x", 1);
    }
    harvester.join();
    EXPECT_FALSE(failed.load()) << failure;
}

// Once aio_multiIO3 has queued a request, its IOCB is scribbled over and freed; the completion still
// names the request and its byte lands in the buffer the IOCB named.
TEST_F(ContractTest, RequestIocbIsTheHostsOnceTheSubmissionReturns) {
    DescriptorPair& pair = socketPair();
    jlong chan = attach(pair.fds[0]);
    unsigned char landed = 0;
    Records records(jvm, 1);
    for (int64_t round = 1; round <= 200; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto request = std::make_unique<Iocb>(1);
        (*request)->pIOChan = chan;
        (*request)->callId = round;
        request->setBuffer(0, &landed, 1);
        ASSERT_EQ(AIO(multiIO3)(env(), nullptr, request->address(), 0, 1, JNI_TRUE, JNI_FALSE, 1, JNI_FALSE),
                  JNI_TRUE);
        memset(request->get(), 0xA5, sizeof(IOCB) + sizeof(IOCBBuffer));
        request.reset();
        unsigned char sent = (unsigned char)round;
        writeAll(pair.fds[1], &sent, 1);

        ASSERT_EQ(harvest(records), 1);

        expectCompletion(records[0], chan, round, 0, 1);
        EXPECT_EQ(landed, sent);
    }
}

// A queued write is not carried on until done: its completion reports the bytes of the one transfer
// the readiness allowed, and the rest is the host's to submit again.
TEST_F(ContractTest, QueuedWriteCompletesWithWhatOneTransferMoved) {
    DescriptorPair& pair = socketPair();
    jlong chan = attach(pair.fds[0]);
    size_t filled = 0;
    ASSERT_NO_FATAL_FAILURE(filled = fillSendBuffer(pair.fds[0], kSmallSendBuffer));
    Request write(chan, 9, {1 << 20});
    auto payload = pattern(write.data.size(), 4);
    std::copy(payload.begin(), payload.end(), write.data.begin());
    ASSERT_TRUE(write.submit(env(), false));
    ASSERT_EQ(readExactly(pair.fds[1], filled).size(), filled);
    Records records(jvm, 1);

    ASSERT_EQ(harvest(records), 1);

    int64_t moved = records[0]->bytes;
    expectCompletion(records[0], chan, 9, 0, moved);
    EXPECT_GT(moved, 0);
    EXPECT_LT(moved, (int64_t)payload.size());
    EXPECT_EQ(channelOf(chan)->writePending, 0);
    EXPECT_EQ(readExactly(pair.fds[1], (size_t)moved),
              std::vector<unsigned char>(payload.begin(), payload.begin() + moved));
    pollfd more{pair.fds[1], POLLIN, 0};
    EXPECT_EQ(poll(&more, 1, 200), 0) << "bytes beyond the completion's count arrived";
}

// A listening socket, attached like any channel, waits for its next connection with a forced read:
// the read fails at once and stays queued, and the connection completes it, the buffer untouched.
TEST_F(ContractTest, ForcedReadOnAListenerCompletesWhenAConnectionComes) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0) << strerror(errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, (sockaddr*)&address, sizeof address), 0) << strerror(errno);
    ASSERT_EQ(listen(listener, 4), 0) << strerror(errno);
    ASSERT_EQ(getsockname(listener, (sockaddr*)&address, &length), 0) << strerror(errno);
    jlong chan = attach(listener);
    Records records(jvm, 1);
    for (int64_t round = 1; round <= 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        Request watch(chan, round, {1});
        watch.data[0] = 0x5A;
        ASSERT_EQ(AIO(multiIO3)(env(), nullptr, watch.iocb.address(), 0, 1, JNI_TRUE, JNI_TRUE, 1, JNI_FALSE),
                  JNI_TRUE);
        ASSERT_EQ(harvest(records, 1, 0), 0) << "completed with no connection";
        int client = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(client, (sockaddr*)&address, sizeof address), 0) << strerror(errno);

        ASSERT_EQ(harvest(records), 1);

        expectCompletion(records[0], chan, round, ENOTCONN, 0);
        EXPECT_EQ(watch.data[0], 0x5A);
        int accepted = accept(listener, nullptr, nullptr);
        EXPECT_GE(accepted, 0) << strerror(errno);
        close(accepted);
        close(client);
    }
    retire(chan);
    close(listener);
}

}  // namespace
