// Fixtures of the completion suites: a port with channels over descriptor pairs, requests with
// buffers of their own, completion records and the Java array naming them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support.h"

// Bound on a wait that expects an event; the waits below return as soon as one arrives.
inline constexpr jint kEventWait = 5000;
inline constexpr int64_t kUntouched = 0x5A5A5A5A5A5A5A5ALL;
inline constexpr uint32_t kAlwaysReported = EPOLLERR | EPOLLHUP;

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

// Writes to a non-blocking socket until it takes no more; returns the bytes written.
inline size_t fillUntilBlocked(int fd) {
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    static const char chunk[4096] = {};
    size_t total = 0;
    for (size_t size : {sizeof chunk, (size_t)1}) {
        for (int i = 0; i < (1 << 16); i++) {
            ssize_t n = write(fd, chunk, size);
            if (n < 0) {
                EXPECT_EQ(errno, EAGAIN);
                break;
            }
            total += (size_t)n;
        }
    }
    return total;
}

// Reads exactly `length` bytes, each wait bounded.
inline std::vector<unsigned char> readExactly(int fd, size_t length) {
    std::vector<unsigned char> out(length);
    size_t got = 0;
    while (got < length) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kEventWait) != 1) {
            ADD_FAILURE() << "no data from the peer after " << got << " of " << length << " bytes";
            break;
        }
        ssize_t n = read(fd, out.data() + got, length - got);
        if (n <= 0) {
            ADD_FAILURE() << "peer read returned " << n;
            break;
        }
        got += (size_t)n;
    }
    out.resize(got);
    return out;
}

// The registered mask of fd in an epoll instance, as the kernel reports it; 0 when not registered.
inline uint32_t registeredMask(int epollFd, int fd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(epollFd));
    std::string line;
    while (std::getline(info, line)) {
        int target = -1;
        unsigned mask = 0;
        if (sscanf(line.c_str(), "tfd: %d events: %x", &target, &mask) == 2 && target == fd) {
            return mask;
        }
    }
    return 0;
}

// The number of the system call a thread of this process is in, or -1 when it cannot be read.
inline long currentSyscall(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    f >> nr;
    return nr;
}

// Polls condition until it holds, for at most ~10 s; returns whether it held.
template <typename F>
bool waitUntil(F condition) {
    for (int i = 0; i < 10000; i++) {
        if (condition()) {
            return true;
        }
        usleep(1000);
    }
    return false;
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
        DescriptorPair& pair = socketPair();
        pair.closeEnd(0);
        pair.closeEnd(1);
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(listener, (sockaddr*)&address, sizeof address), 0);
        EXPECT_EQ(listen(listener, 1), 0);
        EXPECT_EQ(getsockname(listener, (sockaddr*)&address, &length), 0);
        pair.fds[0] = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(connect(pair.fds[0], (sockaddr*)&address, sizeof address), 0);
        pair.fds[1] = accept(listener, nullptr, nullptr);
        EXPECT_GE(pair.fds[1], 0);
        close(listener);
        return pair;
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
