// Cancellation: aio_cancel2 withdrawing queued requests, and what harvesting sees afterwards.
#include <optional>
#include <set>
#include <utility>

#include "completion_support.h"

namespace {

// Queues reads and writes on channels, withdraws some by call id and harvests afterwards, to show
// that a withdrawn request completes no more while the others still do. A cancel result of 0 means
// that a request was withdrawn, 1 that none was. The tests look at both ends: the channel record
// with its pending flags and iovec pointers, and the port where completions arrive. A request must
// be queued before it can be withdrawn, so writes first need a full send buffer and reads an empty
// socket.
class CancelTest : public PortTest {
protected:
    // Harvests until `expected` completions arrived, then once more to show that nothing follows.
    std::vector<std::pair<int64_t, int64_t>> completionsUntil(size_t expected) {
        std::vector<std::pair<int64_t, int64_t>> got;  // (call id, bytes)
        Records records(jvm, 4);
        // With nothing expected the loop is skipped and only the final harvest runs. Four rounds
        // bound the wait when a completion never arrives.
        for (int call = 0; call < 4 && got.size() < expected; call++) {
            records.reset();
            jint n = harvest(records, 4, 1000);
            for (jint i = 0; i < n; i++) {
                EXPECT_EQ(records[i]->errorCode, 0);
                got.emplace_back(records[i]->callId, records[i]->bytes);
            }
        }
        records.reset();
        EXPECT_EQ(harvest(records, 4, 50), 0) << "a completion followed the expected ones";
        return got;
    }
};

struct CancelCase {
    const char* name;
    std::optional<int64_t> readId;   // a read queued under this id
    std::optional<int64_t> writeId;  // a write queued under this id
    std::vector<std::pair<int64_t, jint>> cancels;  // (call id, expected result), in order
    bool readStays;
    bool writeStays;
};

class CancelTableTest : public CancelTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelTableTest, WithdrawsExactlyTheMatchingRequest) {
    const CancelCase& c = GetParam();
    DescriptorPair& pair = socketPair();
    jlong chan = attach(pair.fds[0]);
    size_t filled = 0;
    std::optional<Request> write;
    std::optional<Request> read;
    if (c.writeId) {
        // A write is queued only if the socket cannot take it, so the buffer is filled first. The
        // amount is kept so that exactly that much can be drained later.
        filled = fillSendBuffer(pair.fds[0], kSmallSendBuffer);
        write.emplace(chan, *c.writeId, std::vector<size_t>{24});
        ASSERT_TRUE(write->submit(env(), false));
    }
    if (c.readId) {
        read.emplace(chan, *c.readId, std::vector<size_t>{32});
        ASSERT_TRUE(read->submit(env(), true));
    }
    EpollEvent* record = channelOf(chan);
    // Taken once the requests are queued, so the later comparison sees only what the cancels did.
    const uint32_t maskBefore = registeredMask(epollFd(), pair.fds[0]);

    for (const auto& [id, result] : c.cancels) {
        EXPECT_EQ(cancel(chan, id), result) << "cancel of call id " << id;
    }

    EXPECT_EQ(record->readPending, c.readStays ? 1 : 0);
    EXPECT_EQ(record->preadvec != nullptr, c.readStays);
    EXPECT_EQ(record->writePending, c.writeStays ? 1 : 0);
    EXPECT_EQ(record->pwritevec != nullptr, c.writeStays);
    EXPECT_EQ(registeredMask(epollFd(), pair.fds[0]), maskBefore) << "cancellation changed the registration";

    // Readiness for both sides: only what stayed queued completes.
    ASSERT_EQ(readExactly(pair.fds[1], filled).size(), filled);
    // These 16 bytes are fewer than the 32 the read has room for, so a read that stayed completes
    // with 16. A write that stayed completes with all its 24, as the buffer has just been drained.
    writeAll(pair.fds[1], "sixteen bytes!!!", 16);
    std::set<std::pair<int64_t, int64_t>> expected;
    if (c.readStays) {
        expected.emplace(*c.readId, 16);
    }
    if (c.writeStays) {
        expected.emplace(*c.writeId, 24);
    }
    auto got = completionsUntil(expected.size());
    using Completions = std::set<std::pair<int64_t, int64_t>>;
    EXPECT_EQ(Completions(got.begin(), got.end()), expected);
    // The set above drops duplicates, so the count is compared too: a request completed twice
    // fails here.
    EXPECT_EQ(got.size(), expected.size());
}

// LowHalfOfTheIdOnly cancels 1 while 0x100000001 is queued; the two agree in their low 32 bits, so
// a comparison cut to 32 bits would match. In SameIdWithdrawsTheReadOnly the first cancel of 13
// takes the read, the second returns 1, and the write still completes.
INSTANTIATE_TEST_SUITE_P(
    Cancel, CancelTableTest,
    ::testing::Values(
        CancelCase{"QueuedReadTwice", 11, std::nullopt, {{11, 0}, {11, 1}}, false, false},
        CancelCase{"UnknownId", 11, std::nullopt, {{99, 1}}, true, false},
        CancelCase{"LowHalfOfTheIdOnly", 0x100000001LL, std::nullopt, {{1, 1}}, true, false},
        CancelCase{"WriteOfTwoIds", 11, 12, {{12, 0}, {12, 1}}, true, false},
        CancelCase{"ReadOfTwoIds", 11, 12, {{11, 0}}, false, true},
        CancelCase{"SameIdWithdrawsTheReadOnly", 13, 13, {{13, 0}, {13, 1}}, false, true},
        CancelCase{"WriteUnderIdZeroNeverARead", std::nullopt, 0, {{0, 1}}, false, true},
        CancelCase{"NothingQueued", std::nullopt, std::nullopt, {{0, 1}, {5, 1}}, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A request that a harvest completed is no longer there to withdraw.
class CompletedTest : public CancelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CompletedTest, CancelAfterTheCompletionReturnsOne) {
    const bool reading = GetParam();
    DescriptorPair& pair = socketPair();
    jlong chan = attach(pair.fds[0]);
    size_t filled = reading ? 0 : fillSendBuffer(pair.fds[0], kSmallSendBuffer);
    Request request(chan, 41, {8});
    ASSERT_TRUE(request.submit(env(), reading));
    if (reading) {
        writeAll(pair.fds[1], "complete", 8);
    } else {
        ASSERT_EQ(readExactly(pair.fds[1], filled).size(), filled);
    }
    Records records(jvm, 1);
    // The harvest has to come before the cancel: here it is what takes the request off the
    // channel.
    ASSERT_EQ(harvest(records), 1);
    expectCompletion(records[0], chan, 41, 0, 8);

    EXPECT_EQ(cancel(chan, 41), 1);
}

INSTANTIATE_TEST_SUITE_P(Cancel, CompletedTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Read" : "Write"); });

TEST_F(CancelTest, DataAfterACancelGiveNoCompletionAndLaterReadsWork) {
    DescriptorPair& pair = socketPair();
    jlong chan = attach(pair.fds[0]);
    Request first(chan, 51, {32});
    ASSERT_TRUE(first.submit(env(), true));
    ASSERT_EQ(cancel(chan, 51), 0);
    writeAll(pair.fds[1], "after cancel", 12);
    EpollEvent* record = channelOf(chan);
    Records records(jvm, 2);

    // No read is queued, so the harvest delivers nothing and the channel only notes the readiness
    // in unrequested.
    EXPECT_EQ(harvest(records), 0);
    EXPECT_EQ(record->unrequested, UNREQUESTED_READ) << "the readiness was not handled";
    EXPECT_TRUE(records.untouched(0));
    EXPECT_EQ(first.data, std::vector<unsigned char>(32, 0)) << "the withdrawn read received data";

    // The data wait for the next read, which takes them at once.
    Request second(chan, 52, {32});
    // False means that the read finished during the call: 12 of 32 bytes, with the result in its
    // own iocb rather than through the port.
    EXPECT_FALSE(second.submit(env(), true));
    EXPECT_EQ(second.iocb->errorCode, 0);
    EXPECT_EQ(second.iocb->bytes, 12);
    EXPECT_EQ(std::string((char*)second.data.data(), 12), "after cancel");

    // And a read queued after that completes through the port.
    Request third(chan, 53, {32});
    // The second read emptied the socket, so this one has to queue.
    ASSERT_TRUE(third.submit(env(), true));
    writeAll(pair.fds[1], "later", 5);
    ASSERT_EQ(harvest(records), 1);
    expectCompletion(records[0], chan, 53, 0, 5);
    EXPECT_EQ(std::string((char*)third.data.data(), 5), "later");
}

TEST_F(CancelTest, RequestStillQueuedAfterAHangupCompletionCanBeWithdrawn) {
    DescriptorPair& pair = socketPair();
    jlong chan = attach(pair.fds[0]);
    Request read(chan, 61, {16});
    ASSERT_TRUE(read.submit(env(), true));
    // The mask asks for no events, but epoll reports a hang-up regardless. The shutdown thus gives
    // a completion while the read itself stays queued.
    registerByHand(EPOLL_CTL_MOD, pair.fds[0], chan, EPOLLET);
    ASSERT_EQ(shutdown(pair.fds[1], SHUT_RDWR), 0);
    Records records(jvm, 1);
    ASSERT_EQ(harvest(records), 1);
    expectCompletion(records[0], chan, 61, ERROR_NOTHING_MOVED, 0);

    EXPECT_EQ(cancel(chan, 61), 0);
    EXPECT_EQ(channelOf(chan)->readPending, 0);
    EXPECT_EQ(channelOf(chan)->preadvec, nullptr);

    // The next hang-up finds nothing queued.
    registerByHand(EPOLL_CTL_MOD, pair.fds[0], chan, EPOLLET);
    records.reset();
    // EPOLL_CTL_MOD checks readiness anew, so the same hang-up is reported again although nothing
    // has happened on the socket since.
    EXPECT_EQ(harvest(records), 0);
    EXPECT_TRUE(records.untouched(0));
}

TEST_F(CancelTest, RequestRequeuedByAHarvestThatWouldBlockCanBeWithdrawn) {
    DescriptorPair& pair = socketPair();
    jlong chan = attach(pair.fds[0]);
    Request read(chan, 71, {16});
    ASSERT_TRUE(read.submit(env(), true));
    // A readiness edge with no data behind it.
    DescriptorPair& stray = pipePair();
    writeAll(stray.fds[1], "x", 1);
    // The pipe's read end is registered under the channel's handle, so its byte passes for
    // readiness of the socket, which has no data. The read is tried, would block and stays queued.
    registerByHand(EPOLL_CTL_ADD, stray.fds[0], chan, EPOLLIN | EPOLLET);
    Records records(jvm, 1);
    EXPECT_EQ(harvest(records), 0);
    EXPECT_EQ(channelOf(chan)->lastEvents & EPOLLIN, (uint32_t)EPOLLIN) << "the edge was not handled";
    registerByHand(EPOLL_CTL_DEL, stray.fds[0], chan, 0);

    EXPECT_EQ(cancel(chan, 71), 0);
    EXPECT_EQ(cancel(chan, 71), 1);
}

}  // namespace
