// Fixtures of the completion suites: a port with channels over descriptor pairs, requests with
// buffers of their own, completion records and the Java array naming them.
#pragma once

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "support.h"

inline constexpr int64_t kUntouched = 0x5A5A5A5A5A5A5A5ALL;

// Completion records, each with a spare buffer, and the Java array of their addresses.
class Records {
public:
    Records(FakeJvm& jvm, size_t n, size_t spareLength = 64) : spares_(n, std::vector<unsigned char>(spareLength)) {
        std::vector<jlong> addresses;
        for (size_t i = 0; i < n; i++) {
            iocbs_.emplace_back(1);
            addresses.push_back(iocbs_.back().address());
        }
        reset();
        array_ = jvm.newLongArray(addresses);
        addresses_ = addresses;
    }
    // Every field reads kUntouched again; the spare buffers stay.
    void reset() {
        for (size_t i = 0; i < iocbs_.size(); i++) {
            IOCB* r = iocbs_[i].get();
            r->pIOChan = r->callId = r->errorCode = r->bytes = r->jitBufferUsed = r->completed = kUntouched;
            iocbs_[i].setBuffer(0, spares_[i].data(), spares_[i].size());
        }
    }
    bool untouched(size_t i) {
        IOCB* r = iocbs_[i].get();
        return r->pIOChan == kUntouched && r->callId == kUntouched && r->errorCode == kUntouched &&
               r->bytes == kUntouched && r->jitBufferUsed == kUntouched && r->completed == kUntouched &&
               r->buffers[0].address == ptrToHandle(spares_[i].data()) &&
               r->buffers[0].length == (int64_t)spares_[i].size();
    }
    IOCB* operator[](size_t i) { return iocbs_[i].get(); }
    unsigned char* spare(size_t i) { return spares_[i].data(); }
    jlongArray array() const { return array_; }
    const std::vector<jlong>& addresses() const { return addresses_; }
    jint size() const { return (jint)iocbs_.size(); }

private:
    std::deque<Iocb> iocbs_;
    std::vector<std::vector<unsigned char>> spares_;
    std::vector<jlong> addresses_;
    jlongArray array_ = nullptr;
};

// A request's IOCB over buffers of its own, laid out back to back in `data`.
struct Request {
    Request(jlong chan, int64_t id, const std::vector<size_t>& lengths) : iocb(lengths.size()) {
        size_t total = 0;
        for (size_t length : lengths) {
            total += length;
        }
        data.resize(total);
        iocb->pIOChan = chan;
        iocb->callId = id;
        size_t offset = 0;
        for (size_t k = 0; k < lengths.size(); k++) {
            iocb.setBuffer(k, data.data() + offset, lengths[k]);
            offset += lengths[k];
        }
    }
    // True when the request was queued.
    bool submit(JNIEnv* env, bool read, bool jit = false) {
        return AIO(multiIO3)(env, nullptr, iocb.address(), 0, (jint)iocb.capacity(), read ? JNI_TRUE : JNI_FALSE,
                             JNI_FALSE, 1, jit ? JNI_TRUE : JNI_FALSE) == JNI_TRUE;
    }
    Iocb iocb;
    std::vector<unsigned char> data;
};

// Lengths 1, 2, 3, 1, 2, ... so that a buffer filled out of order shows in the data.
inline std::vector<size_t> variedLengths(size_t buffers) {
    std::vector<size_t> lengths(buffers);
    for (size_t k = 0; k < buffers; k++) {
        lengths[k] = 1 + k % 3;
    }
    return lengths;
}

class PortTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        port_.emplace(env());
    }
    void TearDown() override {
        for (jlong chan : channels_) {
            AIO(dispose)(env(), nullptr, chan);
        }
        EXPECT_FALSE(jvm.pending()) << "dispose threw: " << jvm.last().message;
        port_.reset();
        LibraryTest::TearDown();
    }

    Port& port() { return *port_; }
    int epollFd() { return port()->epollFd; }

    DescriptorPair& socketPair() {
        pairs_.emplace_back();
        return pairs_.back();
    }
    DescriptorPair& pipePair() {
        pairs_.push_back(DescriptorPair::pipe());
        return pairs_.back();
    }
    // A loopback TCP connection: fds[0] the connecting end, fds[1] the accepted one.
    DescriptorPair& tcpPair() {
        pairs_.push_back(DescriptorPair::tcp());
        return pairs_.back();
    }

    jlong attach(int fd) {
        jlong chan = port().channel(fd);
        EXPECT_NE(chan, 0);
        channels_.push_back(chan);
        return chan;
    }
    void retire(jlong chan) {
        AIO(dispose)(env(), nullptr, chan);
        channels_.erase(std::find(channels_.begin(), channels_.end(), chan));
    }

    jint harvest(Records& records, jint count, jint timeout = kEventWait) {
        return AIO(getioev3)(env(), nullptr, records.array(), count, timeout, port().handle);
    }
    jint harvest(Records& records) { return harvest(records, records.size()); }
    jint cancel(jlong chan, int64_t id) { return AIO(cancel2)(env(), nullptr, chan, id); }

    // Changes fd's registration by hand, the data word naming chan.
    void registerByHand(int op, int fd, jlong chan, uint32_t mask) {
        epoll_event event{};
        event.events = mask;
        event.data.ptr = channelOf(chan);
        ASSERT_EQ(epoll_ctl(epollFd(), op, fd, &event), 0) << strerror(errno);
    }

    void expectCompletion(IOCB* record, jlong chan, int64_t id, int64_t errorCode, int64_t bytes, int64_t jit = 0) {
        EXPECT_EQ(record->pIOChan, chan);
        EXPECT_EQ(record->callId, id);
        EXPECT_EQ(record->errorCode, errorCode);
        EXPECT_EQ(record->bytes, bytes);
        EXPECT_EQ(record->jitBufferUsed, jit);
        EXPECT_EQ(record->completed, 1);
    }

    std::deque<DescriptorPair> pairs_;
    std::optional<Port> port_;
    std::vector<jlong> channels_;
};
