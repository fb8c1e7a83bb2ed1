// Shared fixtures of the native suites: an initialised library over a fake JVM, descriptor pairs,
// ports with channels and ready-made IOCBs.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "asyncio.h"
#include "com_velmora_tandel_quenna_io_async_AsyncLibrary.h"
#include "fake_jni.h"

#define AIO(name) Java_com_velmora_tandel_quenna_io_async_AsyncLibrary_aio_1##name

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

// Two connected descriptors, closed at the end unless a test closed them already (set to -1).
struct DescriptorPair {
    explicit DescriptorPair(int type = SOCK_STREAM) {
        EXPECT_EQ(socketpair(AF_UNIX, type, 0, fds), 0);
    }
    static DescriptorPair pipe() {
        return DescriptorPair(PipeTag{});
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
    explicit DescriptorPair(PipeTag) {
        EXPECT_EQ(::pipe(fds), 0);  // fds[0] reads, fds[1] writes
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
