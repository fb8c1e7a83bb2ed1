// Fault injection for the library's allocations and system calls: the test executable interposes
// them, counts the calls that come from the library, and makes the k-th call of one kind fail with a
// chosen errno without reaching the C library. Without a sanitizer it also interposes malloc and free
// and keeps the set of blocks the library holds, so that a run can show it leaked nothing; under
// AddressSanitizer, LeakSanitizer does that at exit and malloc is the sanitizer's.
// Include in exactly one translation unit of a fault_* binary.
#pragma once

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/epoll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <mutex>
#include <unordered_set>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FAULTS_MALLOC 0
#else
#define FAULTS_MALLOC 1
extern "C" void* __libc_malloc(size_t size);
extern "C" void __libc_free(void* ptr);
#endif

enum class Site { Malloc, EpollCreate, EpollAdd, EpollMod, EpollDel, EpollWait, Fcntl, Read, Readv, Write, Writev, Count };

namespace faults {

inline std::mutex mutex;
inline std::array<long, (size_t)Site::Count> calls{};
inline Site failSite = Site::Count;
inline long failAt = -1;
inline int failErrno = 0;
inline int fired = 0;  // how many calls were made to fail
inline std::unordered_set<void*>* held = nullptr;  // blocks the library allocated and has not freed
inline thread_local bool bookkeeping = false;      // the set's own allocations pass straight through

// Whether the call at `caller` comes from the library under test. The library's transfers and
// allocations are made from functions of its own, never by a tail call from a native method.
inline bool fromLibrary(const void* caller) {
    Dl_info info;
    return dladdr(caller, &info) != 0 && info.dli_fname != nullptr && strstr(info.dli_fname, "libasyncio") != nullptr;
}

// Counts a library call of `site`; true when it is the one to fail, with errno set.
inline bool shouldFail(Site site, const void* caller) {
    if (!fromLibrary(caller)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    long n = calls[(size_t)site]++;
    if (site != failSite || n != failAt) {
        return false;
    }
    fired++;
    errno = failErrno;
    return true;
}

// Arms the failure of call number `k` (from 0) of `site`; k = -1 only counts.
inline void arm(Site site, long k, int error) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.fill(0);
    failSite = site;
    failAt = k;
    failErrno = error;
    fired = 0;
}

inline long count(Site site) {
    std::lock_guard<std::mutex> lock(mutex);
    return calls[(size_t)site];
}

inline int firedCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return fired;
}

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

#if FAULTS_MALLOC
inline size_t heldBlocks() {
    std::lock_guard<std::mutex> lock(mutex);
    return held != nullptr ? held->size() : 0;
}
#endif

}  // namespace faults

#define FAULT_CALLER __builtin_return_address(0)

extern "C" {

#if FAULTS_MALLOC
void* malloc(size_t size) noexcept {
    const void* caller = FAULT_CALLER;
    if (faults::shouldFail(Site::Malloc, caller)) {
        return nullptr;
    }
    void* block = __libc_malloc(size);
    if (block != nullptr && !faults::bookkeeping && faults::fromLibrary(caller)) {
        std::lock_guard<std::mutex> lock(faults::mutex);
        faults::bookkeeping = true;
        if (faults::held == nullptr) {
            faults::held = new std::unordered_set<void*>();
        }
        faults::held->insert(block);
        faults::bookkeeping = false;
    }
    return block;
}

// Whoever frees a block the library held releases it: the library may reach free by a tail call,
// which leaves its caller's return address.
void free(void* block) noexcept {
    if (block != nullptr && !faults::bookkeeping) {
        std::lock_guard<std::mutex> lock(faults::mutex);
        faults::bookkeeping = true;
        if (faults::held != nullptr) {
            faults::held->erase(block);
        }
        faults::bookkeeping = false;
    }
    __libc_free(block);
}
#endif

int epoll_create(int size) {
    static auto real = faults::next<int (*)(int)>("epoll_create");
    return faults::shouldFail(Site::EpollCreate, FAULT_CALLER) ? -1 : real(size);
}

int epoll_ctl(int epfd, int op, int fd, struct epoll_event* event) {
    static auto real = faults::next<int (*)(int, int, int, struct epoll_event*)>("epoll_ctl");
    Site site = op == EPOLL_CTL_ADD ? Site::EpollAdd : op == EPOLL_CTL_MOD ? Site::EpollMod : Site::EpollDel;
    return faults::shouldFail(site, FAULT_CALLER) ? -1 : real(epfd, op, fd, event);
}

int epoll_wait(int epfd, struct epoll_event* events, int maxevents, int timeout) {
    static auto real = faults::next<int (*)(int, struct epoll_event*, int, int)>("epoll_wait");
    return faults::shouldFail(Site::EpollWait, FAULT_CALLER) ? -1 : real(epfd, events, maxevents, timeout);
}

int fcntl(int fd, int cmd, ...) {
    static auto real = faults::next<int (*)(int, int, ...)>("fcntl");
    va_list args;
    va_start(args, cmd);
    long argument = va_arg(args, long);
    va_end(args);
    return faults::shouldFail(Site::Fcntl, FAULT_CALLER) ? -1 : real(fd, cmd, argument);
}

ssize_t read(int fd, void* buffer, size_t count) {
    static auto real = faults::next<ssize_t (*)(int, void*, size_t)>("read");
    return faults::shouldFail(Site::Read, FAULT_CALLER) ? -1 : real(fd, buffer, count);
}

ssize_t readv(int fd, const struct iovec* iov, int count) {
    static auto real = faults::next<ssize_t (*)(int, const struct iovec*, int)>("readv");
    return faults::shouldFail(Site::Readv, FAULT_CALLER) ? -1 : real(fd, iov, count);
}

ssize_t write(int fd, const void* buffer, size_t count) {
    static auto real = faults::next<ssize_t (*)(int, const void*, size_t)>("write");
    return faults::shouldFail(Site::Write, FAULT_CALLER) ? -1 : real(fd, buffer, count);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
    static auto real = faults::next<ssize_t (*)(int, const struct iovec*, int)>("writev");
    return faults::shouldFail(Site::Writev, FAULT_CALLER) ? -1 : real(fd, iov, count);
}

}  // extern "C"
