// Shared fixtures of the native suites: an initialised library over a fake JVM, descriptor pairs,
// ports with channels and ready-made IOCBs, and helpers for descriptors, epoll registrations and
// threads of this process.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "asyncio.h"
#include "com_velmora_tandel_quenna_io_async_AsyncLibrary.h"
#include "fake_jni.h"

#define AIO(name) Java_com_velmora_tandel_quenna_io_async_AsyncLibrary_aio_1##name

// The class the library reports its errors with once initialised.
inline constexpr const char* kHostClass = "com/velmora/tandel/quenna/io/async/AsyncException";

// Bound on a wait that expects an event; the waits return as soon as one arrives.
inline constexpr jint kEventWait = 5000;

// The bits the kernel adds to every mask an epoll set stores, and reports whether asked for or not.
inline constexpr uint32_t kAlwaysReported = EPOLLERR | EPOLLHUP;

inline jclass asClass(FakeClass& fake) {
    return reinterpret_cast<jclass>(&fake);
}

// The library initialised with the host exception class for the length of one test.
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        AIO(init)(env(), nullptr, 0, asClass(hostExceptionClass));
        ASSERT_FALSE(jvm.pending()) << "aio_init threw: " << jvm.last().message;
    }
    void TearDown() override {
        jvm.clearPending();
        AIO(shutdown)(env(), nullptr);
        EXPECT_FALSE(jvm.pending()) << "aio_shutdown threw";
    }
    JNIEnv* env() { return jvm.env(); }

    FakeJvm jvm;
};

// A loopback TCP connection: fds[0] the connecting end, fds[1] the accepted one; both -1 when it
// could not be made.
inline void connectLoopback(int fds[2]) {
    fds[0] = fds[1] = -1;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(listener, 0) << strerror(errno);
    if (listener < 0) {
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bool ok = false;
    [&] {
        ASSERT_EQ(bind(listener, (sockaddr*)&address, sizeof address), 0) << strerror(errno);
        ASSERT_EQ(listen(listener, 1), 0) << strerror(errno);
        ASSERT_EQ(getsockname(listener, (sockaddr*)&address, &length), 0) << strerror(errno);
        fds[0] = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(fds[0], (sockaddr*)&address, sizeof address), 0) << strerror(errno);
        fds[1] = accept(listener, nullptr, nullptr);
        ASSERT_GE(fds[1], 0) << strerror(errno);
        ok = true;
    }();
    close(listener);
    if (!ok) {
        if (fds[0] >= 0) {
            close(fds[0]);
        }
        fds[0] = fds[1] = -1;
    }
}

// Two connected descriptors, closed at the end unless a test closed them already (set to -1).
struct DescriptorPair {
    explicit DescriptorPair(int type = SOCK_STREAM) {
        EXPECT_EQ(socketpair(AF_UNIX, type, 0, fds), 0);
    }
    static DescriptorPair pipe() {
        return DescriptorPair(PipeTag{});
    }
    // A loopback TCP connection: fds[0] the connecting end, fds[1] the accepted one.
    static DescriptorPair tcp() {
        return DescriptorPair(TcpTag{});
    }
    ~DescriptorPair() {
        closeEnd(0);
        closeEnd(1);
    }
    DescriptorPair(DescriptorPair&& other) noexcept {
        fds[0] = other.fds[0];
        fds[1] = other.fds[1];
        other.fds[0] = other.fds[1] = -1;
    }
    void closeEnd(int end) {
        if (fds[end] >= 0) {
            close(fds[end]);
            fds[end] = -1;
        }
    }
    int fds[2] = {-1, -1};

private:
    struct PipeTag {};
    struct TcpTag {};
    explicit DescriptorPair(PipeTag) {
        EXPECT_EQ(::pipe(fds), 0);  // fds[0] reads, fds[1] writes
    }
    explicit DescriptorPair(TcpTag) {
        connectLoopback(fds);
    }
};

// An IOCB with room for `capacity` buffer descriptors, in 8-byte aligned memory of its own.
class Iocb {
public:
    explicit Iocb(size_t capacity = 1) : words_(6 + 2 * capacity, 0) {}
    IOCB* get() { return reinterpret_cast<IOCB*>(words_.data()); }
    IOCB* operator->() { return get(); }
    jlong address() { return ptrToHandle(get()); }
    size_t capacity() const { return (words_.size() - 6) / 2; }
    void setBuffer(size_t k, void* base, size_t length) {
        get()->buffers[k].address = ptrToHandle(base);
        get()->buffers[k].length = (int64_t)length;
    }

private:
    std::vector<int64_t> words_;
};

// A port of the initialised library, closed at the end of the test.
struct Port {
    explicit Port(JNIEnv* env) : env(env), handle(AIO(newCompletionPort)(env, nullptr)) {
        EXPECT_NE(handle, 0);
    }
    ~Port() {
        if (handle != 0) {
            AIO(closeport2)(env, nullptr, handle);
        }
    }
    epollType* get() const { return static_cast<epollType*>(handleToPtr(handle)); }
    epollType* operator->() const { return get(); }
    jlong channel(int fd) { return AIO(prepare2)(env, nullptr, fd, handle); }

    JNIEnv* env;
    jlong handle;
};

inline EpollEvent* channelOf(jlong handle) {
    return static_cast<EpollEvent*>(handleToPtr(handle));
}

// Number of records on a port's free list.
inline int freeListLength(epollType* port) {
    int length = 0;
    for (EpollEvent* chan = port->pHead; chan != nullptr; chan = chan->pNext) {
        length++;
    }
    return length;
}

// Writes all of data to fd, failing the test on a short or failed write.
inline void writeAll(int fd, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = write(fd, p, length);
        ASSERT_GT(n, 0) << "write failed";
        p += n;
        length -= (size_t)n;
    }
}

// A recognisable byte pattern: byte i of stream `seed`.
inline std::vector<unsigned char> pattern(size_t length, unsigned seed = 1) {
    std::vector<unsigned char> bytes(length);
    for (size_t i = 0; i < length; i++) {
        bytes[i] = (unsigned char)((i * 131 + seed * 7) % 251);
    }
    return bytes;
}

// A send buffer size small enough that a few writes fill it.
inline constexpr int kSmallSendBuffer = 4096;

// Writes to a non-blocking descriptor until even a one-byte write would block; returns the bytes
// written. A sendBufferSize other than 0 (kSmallSendBuffer, say) is set as SO_SNDBUF first.
// Failures are fatal ones, so that ASSERT_NO_FATAL_FAILURE around the call stops the test.
inline size_t fillSendBuffer(int fd, int sendBufferSize = 0) {
    if (sendBufferSize != 0) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBufferSize, sizeof sendBufferSize);
    }
    static const char chunk[1 << 16] = {};
    size_t total = 0;
    for (size_t size : {sizeof chunk, (size_t)4096, (size_t)1}) {
        for (int round = 0;; round++) {
            if (round == 100000) {
                [] { FAIL() << "the send buffer never filled"; }();
                return total;
            }
            ssize_t n = write(fd, chunk, size);
            if (n < 0) {
                int error = errno;
                [error] { ASSERT_EQ(error, EAGAIN) << strerror(error); }();
                break;
            }
            total += (size_t)n;
        }
    }
    return total;
}

// Reads exactly `length` bytes, each wait bounded by kEventWait; fewer when the peer fails to send them.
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

// The registration of one descriptor in an epoll set, as the set's /proc/self/fdinfo entry shows it.
struct Registration {
    bool present = false;
    uint32_t events = 0;  // the mask the kernel stores: as given, with kAlwaysReported added
    uint64_t data = 0;
};

// The registration of fd in an epoll set; `without` names bits to leave out of its events.
inline Registration registrationOf(int epollFd, int fd, uint32_t without = 0) {
    Registration found;
    std::string path = "/proc/self/fdinfo/" + std::to_string(epollFd);
    std::ifstream info(path);
    EXPECT_TRUE(info.is_open()) << "cannot open " << path;
    std::string line;
    while (std::getline(info, line)) {
        int target = -1;
        unsigned events = 0;
        unsigned long long data = 0;
        if (sscanf(line.c_str(), "tfd: %d events: %x data: %llx", &target, &events, &data) == 3 && target == fd) {
            found.present = true;
            found.events = events & ~without;
            found.data = data;
            break;
        }
    }
    return found;
}

// The registered mask of fd in an epoll instance, as the kernel reports it; 0 when not registered.
inline uint32_t registeredMask(int epollFd, int fd) {
    return registrationOf(epollFd, fd).events;
}

// The number of the system call a thread of this process is in, or -1 when it cannot be read.
inline long currentSyscall(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    f >> nr;
    return nr;
}

// Whether the kernel reports this program's own system calls: under an emulator such as
// qemu-aarch64 it reports the emulator's, numbered for the host. This thread, reading its own entry,
// is in read.
inline bool syscallsVisible() {
    return currentSyscall((pid_t)syscall(SYS_gettid)) == SYS_read;
}

#define SKIP_UNLESS_SYSCALLS_VISIBLE()                                                        \
    if (!syscallsVisible()) {                                                                 \
        GTEST_SKIP() << "/proc reports the emulator's system calls, so a wait cannot be seen"; \
    }

// Whether a thread of this process is waiting in epoll_wait (or one of its variants; 64-bit ARM has
// only epoll_pwait).
inline bool inEpollWait(pid_t tid) {
    long nr = currentSyscall(tid);
#ifdef SYS_epoll_wait
    if (nr == SYS_epoll_wait) {
        return true;
    }
#endif
    return nr == SYS_epoll_pwait || nr == SYS_epoll_pwait2;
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
