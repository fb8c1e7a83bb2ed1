// batchIO: a vectored transfer of any number of entries in calls of at most 1024.
//
// Over a datagram socketpair every writev is one datagram and every readv takes one, so the sizes
// of the datagrams show how batchIO split the array without interposing the system calls.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

// An iovec array over one block of storage; entries listed in `empty` have length 0, the others
// `length` bytes each.
struct Vector {
    // Runs the same emptiness test in two passes: the first sums the bytes, the second cuts one
    // block into consecutive entries. The storage must reach its final size before any address is
    // taken, because a reallocation would leave the entries pointing at freed memory. A copied
    // Vector would likewise have entries that point into the original.
    Vector(int count, int leadingEmpty, size_t length, int emptyAt = -1) : iov((size_t)count) {
        size_t total = 0;
        for (int k = 0; k < count; k++) {
            total += isEmpty(k, leadingEmpty, emptyAt) ? 0 : length;
        }
        // The extra byte at the end belongs to no entry and stays 0xEE unless a transfer runs too
        // far. It also gives an all-empty array a real base address.
        storage.assign(total + 1, 0xEE);
        size_t offset = 0;
        for (int k = 0; k < count; k++) {
            size_t n = isEmpty(k, leadingEmpty, emptyAt) ? 0 : length;
            // An empty entry shares its address with the entry after it, as offset does not
            // advance.
            iov[(size_t)k] = {storage.data() + offset, n};
            offset += n;
        }
        payload = storage.size() - 1;
    }
    static bool isEmpty(int k, int leadingEmpty, int emptyAt) { return k < leadingEmpty || k == emptyAt; }
    int count() const { return (int)iov.size(); }
    // The bytes of the non-empty entries in order.
    std::vector<unsigned char> content(size_t n) const { return {storage.begin(), storage.begin() + (long)n}; }

    std::vector<unsigned char> storage;
    std::vector<struct iovec> iov;
    size_t payload;
};

// Compares addresses and lengths, not the bytes behind them, so an entry advanced or shortened in
// place shows up even when the data are right.
bool sameEntries(const std::vector<struct iovec>& a, const std::vector<struct iovec>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t k = 0; k < a.size(); k++) {
        if (a[k].iov_base != b[k].iov_base || a[k].iov_len != b[k].iov_len) {
            return false;
        }
    }
    return true;
}

// Replaces the other settable status flags with O_NONBLOCK. A failed ASSERT_EQ leaves only this
// helper; the calling test goes on.
void setNonBlocking(int fd) {
    ASSERT_EQ(fcntl(fd, F_SETFL, O_NONBLOCK), 0);
}

// Takes every datagram waiting on fd; sizes in arrival order, contents appended to `bytes`.
std::vector<size_t> drainDatagrams(int fd, std::vector<unsigned char>* bytes = nullptr) {
    std::vector<size_t> sizes;
    // At 65536 bytes the buffer is far larger than the biggest datagram expected here, 1024 bytes,
    // so recv cuts none short and the recorded sizes are the true ones.
    std::vector<unsigned char> buffer(1 << 16);
    for (int round = 0; round < 64; round++) {
        ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        // Only a failure, normally EAGAIN on an empty queue, ends the loop early. A return of 0 is
        // an empty datagram and is recorded, so a writev that carried no bytes would appear as a
        // size of 0.
        if (n < 0) {
            break;
        }
        sizes.push_back((size_t)n);
        if (bytes != nullptr) {
            bytes->insert(bytes->end(), buffer.begin(), buffer.begin() + n);
        }
    }
    return sizes;
}

// Planted in errno before a call. Socket transfers do not report EXDEV, so finding it afterwards
// means that nothing set errno in between.
constexpr int kUntouchedErrno = EXDEV;

// ---- Writes ---------------------------------------------------------------------------------

struct WriteCase {
    const char* name;
    int count;
    int leadingEmpty;
    int emptyAt;
    ssize_t result;
    std::vector<size_t> datagrams;  // one per writev, as the peer receives them
};

class BatchWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(BatchWrite, SplitsIntoCallsOfAtMost1024) {
    const WriteCase& c = GetParam();
    DescriptorPair pair(SOCK_DGRAM);
    setNonBlocking(pair.fds[0]);
    // One byte per entry makes a datagram's size equal to the number of non-empty entries in its
    // batch.
    Vector vec(c.count, c.leadingEmpty, 1, c.emptyAt);
    std::vector<unsigned char> sent = pattern(vec.payload, 3);
    std::copy(sent.begin(), sent.end(), vec.storage.begin());
    std::vector<struct iovec> before = vec.iov;

    errno = kUntouchedErrno;
    ssize_t n = batchIO(pair.fds[0], vec.iov.data(), vec.count(), 0);
    // Saved at once, since the checks below may change errno themselves.
    int err = errno;

    EXPECT_EQ(n, c.result);
    if (c.result == -1) {
        EXPECT_EQ(err, kUntouchedErrno) << "no call may be made for an all-empty array";
    }
    std::vector<unsigned char> received;
    EXPECT_EQ(drainDatagrams(pair.fds[1], &received), c.datagrams);
    EXPECT_EQ(received, vec.content(received.size()));
    EXPECT_TRUE(sameEntries(vec.iov, before)) << "the array must be left as it was";
}

// In LaterEmptyEntryKeptInItsBatch entry 5 is empty but still takes a slot: entries 0 to 1023
// carry 1023 bytes and entry 1024 the last one, giving {1023, 1}. Leading empties take no slot: of
// 1030 entries with 10 empty in front, 1020 remain and fit one call.
INSTANTIATE_TEST_SUITE_P(
    Cases, BatchWrite,
    ::testing::Values(WriteCase{"Entries1024OneCall", 1024, 0, -1, 1024, {1024}},
                      WriteCase{"Entries1025", 1025, 0, -1, 1025, {1024, 1}},
                      WriteCase{"Entries2048", 2048, 0, -1, 2048, {1024, 1024}},
                      WriteCase{"Entries2049", 2049, 0, -1, 2049, {1024, 1024, 1}},
                      WriteCase{"LeadingEmptiesSkipped", 1030, 10, -1, 1020, {1020}},
                      WriteCase{"LaterEmptyEntryKeptInItsBatch", 1025, 0, 5, 1024, {1023, 1}},
                      WriteCase{"AllEmpty", 1025, 1025, -1, -1, {}},
                      WriteCase{"NoEntries", 0, 0, -1, -1, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Reads ----------------------------------------------------------------------------------

struct ReadCase {
    const char* name;
    int16_t isRead;
    int count;
    int leadingEmpty;
    std::vector<size_t> queued;  // datagrams waiting before the call
    ssize_t result;
    // A successful readv consumes one datagram, so this count reveals a call too many or too few.
    size_t datagramsLeft;
    int err;  // errno after the call; 0: not examined
};

class BatchRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(BatchRead, StopsAtShortBatchOrFailure) {
    const ReadCase& c = GetParam();
    DescriptorPair pair(SOCK_DGRAM);
    setNonBlocking(pair.fds[1]);
    std::vector<unsigned char> sent;
    for (size_t i = 0; i < c.queued.size(); i++) {
        std::vector<unsigned char> datagram = pattern(c.queued[i], (unsigned)i + 5);
        ASSERT_EQ(send(pair.fds[0], datagram.data(), datagram.size(), 0), (ssize_t)datagram.size());
        sent.insert(sent.end(), datagram.begin(), datagram.end());
    }
    Vector vec(c.count, c.leadingEmpty, 1);
    std::vector<struct iovec> before = vec.iov;

    errno = kUntouchedErrno;
    ssize_t n = batchIO(pair.fds[1], vec.iov.data(), vec.count(), c.isRead);
    int err = errno;

    EXPECT_EQ(n, c.result);
    if (c.err != 0) {
        EXPECT_EQ(err, c.err);
    }
    // A result of -1 counts as nothing moved; the check of storage[moved] then covers the very
    // first byte.
    size_t moved = n > 0 ? (size_t)n : 0;
    EXPECT_EQ(vec.content(moved), std::vector<unsigned char>(sent.begin(), sent.begin() + (long)moved));
    EXPECT_EQ(vec.storage[moved], 0xEE) << "a byte past what was moved was written";
    EXPECT_EQ(drainDatagrams(pair.fds[1]).size(), c.datagramsLeft);
    EXPECT_TRUE(sameEntries(vec.iov, before)) << "the array must be left as it was";
}

// ShortFirstBatchStops has room for 1024 bytes but gets 100, so the second datagram stays queued.
// In SecondCallWouldBlock the first batch is full and the second call fails: the result is still
// the 1024 bytes moved, with EAGAIN left in errno.
INSTANTIATE_TEST_SUITE_P(
    Cases, BatchRead,
    ::testing::Values(
        ReadCase{"Entries1025", 1, 1025, 0, {1024, 1}, 1025, 0, 0},
        ReadCase{"Entries2048", 1, 2048, 0, {1024, 1024}, 2048, 0, 0},
        // Reading from entry 0 would take 1014 bytes of the first datagram and 6 of the second.
        ReadCase{"LeadingEmptiesSkipped", 1, 1030, 10, {1020, 7}, 1020, 1, 0},
        ReadCase{"ShortFirstBatchStops", 1, 1025, 0, {100, 50}, 100, 1, 0},
        ReadCase{"SecondCallWouldBlock", 1, 1025, 0, {1024}, 1024, 0, EAGAIN},
        ReadCase{"FirstCallWouldBlock", 1, 1025, 0, {}, -1, 0, EAGAIN},
        ReadCase{"AllEmpty", 1, 1025, 1025, {5}, -1, 1, kUntouchedErrno},
        ReadCase{"AnyNonZeroIsRead", 2, 1025, 0, {1024, 1}, 1025, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Streams: end of stream and short writes ------------------------------------------------

struct StreamEndCase {
    const char* name;
    size_t written;  // bytes the peer wrote before closing
    ssize_t result;
};

class BatchStreamEnd : public ::testing::TestWithParam<StreamEndCase> {};

// With 1024 bytes written the first batch is exactly full, so a second call is made and meets the
// end of the stream; the result stays 1024. With nothing written the first call meets it, and the
// result is 0 rather than -1.
TEST_P(BatchStreamEnd, EndOfStreamEndsTheTransfer) {
    const StreamEndCase& c = GetParam();
    DescriptorPair pair;
    setNonBlocking(pair.fds[1]);
    std::vector<unsigned char> sent = pattern(c.written, 9);
    writeAll(pair.fds[0], sent.data(), sent.size());
    pair.closeEnd(0);
    Vector vec(1025, 0, 1);

    ssize_t n = batchIO(pair.fds[1], vec.iov.data(), vec.count(), 1);

    EXPECT_EQ(n, c.result);
    EXPECT_EQ(vec.content(c.written), sent);
}

INSTANTIATE_TEST_SUITE_P(Cases, BatchStreamEnd,
                         ::testing::Values(StreamEndCase{"OnFirstCall", 0, 0},
                                           StreamEndCase{"AfterFullFirstBatch", 1024, 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BatchStream, ShortWriteReturnsWhatMoved) {
    DescriptorPair pair;
    int small = 4096;
    // The small send buffer makes the first batch, 1024 entries of 1024 bytes, stop part way.
    ASSERT_EQ(setsockopt(pair.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    setNonBlocking(pair.fds[0]);
    Vector vec(1025, 0, 1024);  // 1 MiB: more than the socket takes
    std::vector<unsigned char> sent = pattern(vec.payload, 11);
    std::copy(sent.begin(), sent.end(), vec.storage.begin());

    ssize_t n = batchIO(pair.fds[0], vec.iov.data(), vec.count(), 0);

    ASSERT_GT(n, 0);
    ASSERT_LT((size_t)n, vec.payload);
    // Room for one byte more than reported, so that got exceeds n if the peer can read more than
    // batchIO claimed.
    std::vector<unsigned char> received((size_t)n + 1);
    size_t got = 0;
    for (int round = 0; round < 4096 && got < received.size(); round++) {
        ssize_t r = recv(pair.fds[1], received.data() + got, received.size() - got, MSG_DONTWAIT);
        if (r <= 0) {
            break;
        }
        got += (size_t)r;
    }
    EXPECT_EQ(got, (size_t)n) << "the result must be exactly what the peer can read";
    received.resize(got);
    EXPECT_EQ(received, vec.content(got));
}

}  // namespace
