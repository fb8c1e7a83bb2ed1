// Every allocation and system call of the library that can fail is made to fail, one at a time: for
// each kind and each errno, the k-th call of a scripted scenario that touches every operation, for
// every k the scenario reaches. Each run must end with the documented exception or errorCode (or no
// visible trace where the failure is retried or ignored), leave no block or descriptor behind, and
// leave a library on which a read through a new port completes.
#include "faults.h"

#include <dirent.h>
#include <sys/socket.h>

#include <set>
#include <string>

#include "completion_support.h"

namespace {

struct FaultCase {
    const char* name;
    Site site;
    int error;
};

const FaultCase kFaults[] = {
#if FAULTS_MALLOC
    {"Malloc", Site::Malloc, ENOMEM},
#endif
    {"EpollCreateEmfile", Site::EpollCreate, EMFILE},
    {"EpollCreateEnomem", Site::EpollCreate, ENOMEM},
    {"EpollAddEnomem", Site::EpollAdd, ENOMEM},
    {"EpollAddEnospc", Site::EpollAdd, ENOSPC},
    {"EpollModEnomem", Site::EpollMod, ENOMEM},
    {"EpollDelEbadf", Site::EpollDel, EBADF},
    {"EpollWaitEintr", Site::EpollWait, EINTR},
    {"EpollWaitEbadf", Site::EpollWait, EBADF},
    {"FcntlEbadf", Site::Fcntl, EBADF},
    {"ReadEintr", Site::Read, EINTR},
    {"ReadEagain", Site::Read, EAGAIN},
    {"ReadEnomem", Site::Read, ENOMEM},
    {"ReadEconnreset", Site::Read, ECONNRESET},
    {"ReadvEintr", Site::Readv, EINTR},
    {"ReadvEagain", Site::Readv, EAGAIN},
    {"ReadvEnomem", Site::Readv, ENOMEM},
    {"ReadvEconnreset", Site::Readv, ECONNRESET},
    {"WriteEintr", Site::Write, EINTR},
    {"WriteEagain", Site::Write, EAGAIN},
    {"WriteEnomem", Site::Write, ENOMEM},
    {"WriteEconnreset", Site::Write, ECONNRESET},
    {"WritevEintr", Site::Writev, EINTR},
    {"WritevEagain", Site::Writev, EAGAIN},
    {"WritevEnomem", Site::Writev, ENOMEM},
    {"WritevEconnreset", Site::Writev, ECONNRESET},
};

// The exceptions each operation may throw when one of its calls fails.
const std::set<std::string> kDocumented = {
    "Problem creating epoll file descriptor",
    "Unable to obtain epollType",
    "Unable to obtain epoll_event structure!",
    "Unable to obtain iovec array",
    "Unable to add fd for Reads to epoll file set",
    "Unable to add fd to epoll file set",
    "Unable to remove fd from epoll file set",
    "Error getting IO epoll event",
    // A read or write made to fail with EAGAIN stays queued, and the scenario's next request of that
    // direction on the channel is refused.
    "Read already queued on this channel",
    "Write already queued on this channel",
};

int openDescriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dir != nullptr && readdir(dir) != nullptr) {
        count++;
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return count;
}

// A connected pair, both ends non-blocking already, so that a failed F_SETFL cannot leave the
// library a blocking descriptor.
struct Pair {
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0); }
    ~Pair() {
        close(fds[0]);
        close(fds[1]);
    }
    int fds[2] = {-1, -1};
};

class FaultTest : public ::testing::TestWithParam<FaultCase> {
protected:
    JNIEnv* env() { return jvm.env(); }

    // Checks what the last call threw, if anything: a documented exception and only when a fault
    // fired. Returns whether something was thrown.
    bool thrown(const char* step) {
        if (!jvm.pending()) {
            return false;
        }
        Thrown t = jvm.last();
        jvm.clearPending();
        EXPECT_TRUE(kDocumented.count(t.message) == 1) << step << " threw \"" << t.message << "\"";
        EXPECT_GT(faults::firedCount(), 0) << step << " threw \"" << t.message << "\" with no fault injected";
        EXPECT_TRUE(t.code == ERROR_INTERNAL || t.code == injected_) << step << " threw code " << t.code;
        return true;
    }

    // An errorCode other than 0 is the injected errno, or what the scenario causes itself.
    void outcome(const char* step, int64_t errorCode, std::initializer_list<int64_t> natural = {}) {
        if (errorCode == 0 || std::find(natural.begin(), natural.end(), errorCode) != natural.end()) {
            return;
        }
        EXPECT_EQ(errorCode, injected_) << step;
        EXPECT_GT(faults::firedCount(), 0) << step << " failed with " << errorCode << " and no fault injected";
    }

    void init() {
        for (int attempt = 0; attempt < 2; attempt++) {
            AIO(init)(env(), nullptr, 0, asClass(hostExceptionClass));
            if (!thrown("aio_init")) {
                return;
            }
        }
        ADD_FAILURE() << "aio_init failed twice";
    }

    jlong newPort() {
        for (int attempt = 0; attempt < 2; attempt++) {
            jlong port = AIO(newCompletionPort)(env(), nullptr);
            if (!thrown("aio_newCompletionPort")) {
                return port;
            }
            EXPECT_EQ(port, 0);
        }
        ADD_FAILURE() << "aio_newCompletionPort failed twice";
        return 0;
    }

    jlong prepare(int fd, jlong port) {
        for (int attempt = 0; attempt < 2; attempt++) {
            jlong chan = AIO(prepare2)(env(), nullptr, fd, port);
            if (!thrown("aio_prepare2")) {
                return chan;
            }
        }
        ADD_FAILURE() << "aio_prepare2 failed twice";
        return 0;
    }

    // Submits; returns whether the request was queued, checking the outcome otherwise.
    bool submit(const char* step, Request& request, bool read, std::initializer_list<int64_t> natural = {}) {
        request.iocb->errorCode = 0;
        bool queued = request.submit(env(), read);
        if (!thrown(step) && !queued) {
            outcome(step, request.iocb->errorCode, natural);
        }
        return queued;
    }

    jint harvest(jlong port, Records& records, jint timeout) {
        jint n = AIO(getioev3)(env(), nullptr, records.array(), records.size(), timeout, port);
        thrown("aio_getioev3");
        for (jint i = 0; i < n; i++) {
            outcome("a harvested transfer", records[(size_t)i]->errorCode, {ERROR_NOTHING_MOVED});
        }
        return n;
    }

    // The scenario: every operation, with reads and writes settled at once and queued.
    void scenario() {
        init();
        jlong port = newPort();
        Pair a, b;
        jlong chanA = prepare(a.fds[0], port);
        jlong chanB = prepare(b.fds[0], port);
        if (port == 0 || chanA == 0 || chanB == 0) {
            return;
        }
        writeAll(a.fds[1], "immediate-read-data", 19);
        Request one(chanA, 1, {8});
        submit("a read settled at once", one, true);
        Request eleven(chanA, 2, variedLengths(11));
        submit("a vectored read settled at once", eleven, true);
        Request write(chanA, 3, {16});
        submit("a write settled at once", write, false);
        Request writev(chanA, 4, {4, 4});
        submit("a vectored write settled at once", writev, false);

        Request queuedRead(chanB, 5, {8});
        bool readQueued = submit("a read that would block", queuedRead, true);
        fillSendBuffer(b.fds[0], kSmallSendBuffer);
        Request queuedWrite(chanB, 6, {64, 64});
        bool writeQueued = submit("a write that would block", queuedWrite, false, {EAGAIN});
        writeAll(b.fds[1], "wake", 4);
        char drain[1 << 16];
        while (read(b.fds[1], drain, sizeof drain) > 0) {
        }
        Records records(jvm, 4);
        for (int round = 0; round < 20 && (readQueued || writeQueued); round++) {
            jint n = harvest(port, records, 20);
            for (jint i = 0; i < n; i++) {
                readQueued = readQueued && records[(size_t)i]->callId != 5;
                writeQueued = writeQueued && records[(size_t)i]->callId != 6;
            }
            while (read(b.fds[1], drain, sizeof drain) > 0) {
            }
        }
        // A failed re-arm is ignored by design and may leave a request waiting: withdraw what is left.
        AIO(cancel2)(env(), nullptr, chanB, 5);
        AIO(cancel2)(env(), nullptr, chanB, 6);

        Request dropped(chanA, 7, {8});
        submit("a read dropped by its dispose", dropped, true);
        for (jlong chan : {chanA, chanB}) {
            AIO(dispose)(env(), nullptr, chan);
            thrown("aio_dispose");
        }
        AIO(closeport2)(env(), nullptr, port);
        EXPECT_FALSE(jvm.pending());
    }

    // With no fault armed: a read queued on a new port completes.
    void libraryStillWorks() {
        faults::arm(Site::Count, -1, 0);
        AIO(init)(env(), nullptr, 0, asClass(hostExceptionClass));
        jvm.clearPending();  // still initialised when the scenario's shutdown was the call that failed
        Port port(env());
        Pair pair;
        jlong chan = port.channel(pair.fds[0]);
        Request read(chan, 9, {4});
        ASSERT_TRUE(read.submit(env(), true));
        writeAll(pair.fds[1], "live", 4);
        Records records(jvm, 1);
        ASSERT_EQ(AIO(getioev3)(env(), nullptr, records.array(), 1, kEventWait, port.handle), 1);
        EXPECT_EQ(records[0]->callId, 9);
        EXPECT_EQ(records[0]->bytes, 4);
        AIO(dispose)(env(), nullptr, chan);
        EXPECT_FALSE(jvm.pending());
    }

    void runWithFailureAt(const FaultCase& c, long k) {
        SCOPED_TRACE(std::string(c.name) + " at call " + std::to_string(k));
        injected_ = c.error;
        int descriptors = openDescriptors();
        faults::arm(c.site, k, c.error);
        scenario();
        AIO(shutdown)(env(), nullptr);
        jvm.clearPending();
        EXPECT_EQ(faults::firedCount(), 1) << "the scenario no longer reaches this call";
#if FAULTS_MALLOC
        EXPECT_EQ(faults::heldBlocks(), 0u) << "the library kept blocks after everything was closed";
#endif
        EXPECT_LE(openDescriptors(), descriptors) << "descriptors were left open";
        libraryStillWorks();
        AIO(shutdown)(env(), nullptr);
        jvm.clearPending();
    }

    FakeJvm jvm;
    int injected_ = 0;
};

TEST_P(FaultTest, EveryCallOfTheKindFailsInTurnWithTheDocumentedOutcome) {
    const FaultCase& c = GetParam();
    faults::arm(Site::Count, -1, 0);
    scenario();
    AIO(shutdown)(env(), nullptr);
    ASSERT_FALSE(HasFailure()) << "the scenario fails without any fault";
    long calls = faults::count(c.site);
    ASSERT_GT(calls, 0) << "the scenario makes no call of this kind";
    for (long k = 0; k < calls && !HasFailure(); k++) {
        runWithFailureAt(c, k);
    }
    printf("%s: %ld runs, each failing one call\n", c.name, calls);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
