// Records the library's allocations and system calls by interposing them in the test executable.
// Include in exactly one translation unit of an interpose_* binary (never in a sanitized build).
// Recording is per thread, between Recorder's construction and destruction.
#pragma once

#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <vector>

extern "C" void* __libc_malloc(size_t size);
extern "C" void __libc_free(void* ptr);
extern "C" void* __libc_calloc(size_t n, size_t size);
extern "C" void* __libc_realloc(void* ptr, size_t size);

enum class Call { Malloc, Free, Read, Write, Readv, Writev, EpollCtl, EpollWait, MutexLock };

struct CallRecord {
    Call call;
    int fd;           // descriptor (epoll descriptor for EpollCtl/EpollWait)
    int target;       // EpollCtl: the registered descriptor
    int op;           // EpollCtl: EPOLL_CTL_*
    uint32_t mask;    // EpollCtl: event mask
    long count;       // Readv/Writev: iovec count; Read/Write/Malloc: byte count; EpollWait: maxevents
    long result;      // system calls: the result
    const void* ptr;  // Malloc: the block returned; Free: the block freed; MutexLock: the mutex
};

namespace interpose {

constexpr int kMaxRecords = 1 << 14;
inline thread_local bool recording = false;
inline thread_local int recordCount = 0;
inline thread_local CallRecord records[kMaxRecords];
// Next malloc on this thread returns null (fault injection) while positive: counts down.
inline thread_local int failMallocAfter = -1;
// Called on every thread before each epoll_ctl reaches the kernel, while set: lets a test park
// the caller at that point.
inline std::atomic<void (*)(int epfd, int op, int fd, const struct epoll_event* event)> beforeEpollCtl{nullptr};

inline void add(const CallRecord& record) {
    if (recording && recordCount < kMaxRecords) {
        records[recordCount++] = record;
    }
}

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace interpose

// Records the calls made on this thread from its construction until its first query (so that the
// query's own allocations are not recorded) or its destruction.
class Recorder {
public:
    Recorder() {
        interpose::recordCount = 0;
        interpose::recording = true;
    }
    ~Recorder() {
        interpose::recording = false;
        interpose::failMallocAfter = -1;
    }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    std::vector<CallRecord> calls(Call kind) const {
        interpose::recording = false;
        std::vector<CallRecord> out;
        for (int i = 0; i < interpose::recordCount; i++) {
            if (interpose::records[i].call == kind) {
                out.push_back(interpose::records[i]);
            }
        }
        return out;
    }
    size_t count(Call kind) const { return calls(kind).size(); }
    // Fails the n-th malloc from now (0 = the next one) on this thread.
    void failMalloc(int n) { interpose::failMallocAfter = n; }
};

extern "C" {

void* malloc(size_t size) noexcept {
    if (interpose::recording && interpose::failMallocAfter >= 0) {
        if (interpose::failMallocAfter-- == 0) {
            interpose::add({Call::Malloc, -1, -1, 0, 0, (long)size, 0, nullptr});
            return nullptr;
        }
    }
    void* p = __libc_malloc(size);
    interpose::add({Call::Malloc, -1, -1, 0, 0, (long)size, 0, p});
    return p;
}

void free(void* ptr) noexcept {
    if (ptr != nullptr) {
        interpose::add({Call::Free, -1, -1, 0, 0, 0, 0, ptr});
    }
    __libc_free(ptr);
}

void* calloc(size_t n, size_t size) noexcept {
    return __libc_calloc(n, size);
}

void* realloc(void* ptr, size_t size) noexcept {
    return __libc_realloc(ptr, size);
}

ssize_t read(int fd, void* buf, size_t count) {
    static auto next = interpose::real<ssize_t (*)(int, void*, size_t)>("read");
    ssize_t rc = next(fd, buf, count);
    interpose::add({Call::Read, fd, -1, 0, 0, (long)count, (long)rc, nullptr});
    return rc;
}

ssize_t write(int fd, const void* buf, size_t count) {
    static auto next = interpose::real<ssize_t (*)(int, const void*, size_t)>("write");
    ssize_t rc = next(fd, buf, count);
    interpose::add({Call::Write, fd, -1, 0, 0, (long)count, (long)rc, nullptr});
    return rc;
}

ssize_t readv(int fd, const struct iovec* iov, int count) {
    static auto next = interpose::real<ssize_t (*)(int, const struct iovec*, int)>("readv");
    ssize_t rc = next(fd, iov, count);
    interpose::add({Call::Readv, fd, -1, 0, 0, (long)count, (long)rc, nullptr});
    return rc;
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
    static auto next = interpose::real<ssize_t (*)(int, const struct iovec*, int)>("writev");
    ssize_t rc = next(fd, iov, count);
    interpose::add({Call::Writev, fd, -1, 0, 0, (long)count, (long)rc, nullptr});
    return rc;
}

int epoll_ctl(int epfd, int op, int fd, struct epoll_event* event) {
    static auto next = interpose::real<int (*)(int, int, int, struct epoll_event*)>("epoll_ctl");
    if (auto hook = interpose::beforeEpollCtl.load()) {
        hook(epfd, op, fd, event);
    }
    int rc = next(epfd, op, fd, event);
    interpose::add({Call::EpollCtl, epfd, fd, op, event ? event->events : 0, 0, (long)rc, nullptr});
    return rc;
}

int epoll_wait(int epfd, struct epoll_event* events, int maxevents, int timeout) {
    static auto next = interpose::real<int (*)(int, struct epoll_event*, int, int)>("epoll_wait");
    int rc = next(epfd, events, maxevents, timeout);
    interpose::add({Call::EpollWait, epfd, -1, 0, 0, (long)maxevents, (long)rc, nullptr});
    return rc;
}

int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept {
    static auto next = interpose::real<int (*)(pthread_mutex_t*)>("pthread_mutex_lock");
    interpose::add({Call::MutexLock, -1, -1, 0, 0, 0, 0, mutex});
    return next(mutex);
}

}  // extern "C"
