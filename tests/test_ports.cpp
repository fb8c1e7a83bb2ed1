// Completion ports: the initialisation guard, port lifetime, the free list and its trim.
#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "support.h"

namespace {


// F_GETFD reads the descriptor flags without changing them, so a result other than -1 shows that
// the number is open in this process. It does not show that it is still the same file, because the
// kernel hands out closed numbers again.
bool descriptorOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// errno is cleared first, so the EBADF must come from this very call and not from an earlier
// failure. Ask before anything else opens a descriptor: the lowest free number is reused, and a
// closed epoll descriptor could then look open again.
bool descriptorClosed(int fd) {
    errno = 0;
    return fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

// ---- "Library not initialized" from every guarded operation ----

struct GuardedOperation {
    const char* name;
    std::function<jlong(JNIEnv*, jlong port, jlong chan, int fd)> call;  // 0 for void methods
};

// The entries share one signature so that a single loop can drive them; each lambda ignores the
// arguments its operation has no use for. The void operations return a literal 0, which makes the
// result check trivially true for them. shutdown is in the table too, so a shutdown of a library
// that is not initialised must throw like the rest.
const GuardedOperation kGuarded[] = {
    {"newCompletionPort", [](JNIEnv* env, jlong, jlong, int) { return AIO(newCompletionPort)(env, nullptr); }},
    {"closeport2",
     [](JNIEnv* env, jlong port, jlong, int) {
         AIO(closeport2)(env, nullptr, port);
         return (jlong)0;
     }},
    {"prepare2", [](JNIEnv* env, jlong port, jlong, int fd) { return AIO(prepare2)(env, nullptr, fd, port); }},
    {"dispose",
     [](JNIEnv* env, jlong, jlong chan, int) {
         AIO(dispose)(env, nullptr, chan);
         return (jlong)0;
     }},
    {"shutdown",
     [](JNIEnv* env, jlong, jlong, int) {
         AIO(shutdown)(env, nullptr);
         return (jlong)0;
     }},
};

// Calls every guarded operation on an uninitialised library and describes each deviation from a
// plain Throwable "Library not initialized" that leaves port, channel and descriptor untouched.
// Empty when all held. Plain text, so a child process can hand it back through stderr.
std::string notInitialisedDeviations(FakeJvm& jvm, epollType* port, EpollEvent* chan, int fd) {
    std::ostringstream out;
    // Byte copies cover the whole of both records, padding and embedded mutexes included, so a
    // change to any field shows without the fields being listed here. A field added later is
    // covered as well.
    std::vector<unsigned char> portBytes((unsigned char*)port, (unsigned char*)port + sizeof *port);
    std::vector<unsigned char> chanBytes((unsigned char*)chan, (unsigned char*)chan + sizeof *chan);
    const int flags = fcntl(fd, F_GETFL);
    for (const GuardedOperation& op : kGuarded) {
        // Taken afresh for each operation, so exceptions thrown earlier in the test do not matter:
        // with 3 recorded before the call, exactly 4 must be recorded after it.
        const size_t before = jvm.thrown().size();
        jlong result = op.call(jvm.env(), ptrToHandle(port), ptrToHandle(chan), fd);
        std::vector<Thrown> thrown = jvm.thrown();
        if (thrown.size() != before + 1) {
            out << op.name << ": " << thrown.size() - before << " exceptions\n";
            continue;
        }
        const Thrown& t = thrown.back();
        // This is what tells the guard's exception from the others: it is not built through a
        // constructor and carries neither platform text nor a code, whereas the null-handle errors
        // further down have the host class, "AIO_INTERNAL_ERROR" and -99.
        if (t.className != "java/lang/Throwable" || t.constructed || t.message != "Library not initialized" ||
            !t.platformText.empty() || t.code != 0) {
            out << op.name << ": threw " << t.className << " \"" << t.message << "\" \"" << t.platformText
                << "\" " << t.code << "\n";
        }
        if (result != 0) {
            out << op.name << ": returned " << result << "\n";
        }
        if (memcmp(port, portBytes.data(), portBytes.size()) != 0) {
            out << op.name << ": changed the port record\n";
        }
        if (memcmp(chan, chanBytes.data(), chanBytes.size()) != 0) {
            out << op.name << ": changed the channel record\n";
        }
        // The byte comparison cannot see this: a closed descriptor leaves its number in the record
        // unchanged, so the descriptor itself has to be asked.
        if (!descriptorOpen(port->epollFd)) {
            out << op.name << ": closed the port's epoll descriptor\n";
        }
        if (fcntl(fd, F_GETFL) != flags) {
            out << op.name << ": changed the descriptor's flags\n";
        }
        jvm.clearPending();
    }
    return out.str();
}

TEST(PortsDeathTest, GuardedOperationsBeforeAnyInitThrowPlainThrowable) {
    if (!syscallsVisible()) {
        GTEST_SKIP() << "under an emulator the child cannot execute this program again";
    }
    // A re-executed child: there, this test runs first and alone, so the library was never initialised.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    // The flag is global to the test program, so the previous style is saved above and put back
    // after the check; otherwise later death tests would inherit the slower re-execution.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code: 0 when the deviation text is empty, 1 otherwise,
    // with the text on stderr for the failure message. It leaves through _exit, which runs neither
    // destructors nor exit handlers.
    EXPECT_EXIT(
        {
            FakeJvm jvm;
            DescriptorPair pair;
            // Records made by hand: no port can be created before init.
            epollType port{};
            port.epollFd = epoll_create1(0);
            pthread_mutex_init(&port.mutex, nullptr);
            EpollEvent* chan = getEpollEvent();
            chan->fd = pair.fds[0];
            chan->epollFd = port.epollFd;
            chan->pPort = &port;
            std::string deviations = notInitialisedDeviations(jvm, &port, chan, pair.fds[0]);
            fputs(deviations.c_str(), stderr);
            _exit(deviations.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST_F(LibraryTest, GuardedOperationsAfterShutdownThrowPlainThrowableAndTouchNothing) {
    Port port(env());
    DescriptorPair pair;
    jlong chan = port.channel(pair.fds[0]);
    ASSERT_NE(chan, 0);
    fcntl(pair.fds[0], F_SETFL, O_APPEND);  // so that a stray prepare2 would show in the flags
    AIO(shutdown)(env(), nullptr);
    ASSERT_FALSE(jvm.pending());

    EXPECT_EQ(notInitialisedDeviations(jvm, port.get(), channelOf(chan), pair.fds[0]), "");

    // The channel was created before the shutdown and still has to be disposed. dispose is itself
    // guarded, as the table above shows, so it would throw here unless the library were
    // initialised again first.
    AIO(init)(env(), nullptr, 0, asClass(hostExceptionClass));
    ASSERT_FALSE(jvm.pending());
    AIO(dispose)(env(), nullptr, chan);
    EXPECT_FALSE(jvm.pending());
}

// ---- Port lifetime ----

TEST_F(LibraryTest, TwoPortsAreIndependent) {
    Port first(env());
    Port second(env());
    ASSERT_NE(first.handle, 0);
    ASSERT_NE(second.handle, 0);
    EXPECT_NE(first.handle, second.handle);
    EXPECT_NE(first->epollFd, second->epollFd);
    EXPECT_TRUE(descriptorOpen(first->epollFd));
    EXPECT_TRUE(descriptorOpen(second->epollFd));

    // The number is copied out beforehand because the port record must not be read once closeport2
    // has run. The check below also comes before DescriptorPair opens new descriptors, which could
    // take the freed number.
    const int firstFd = first->epollFd;
    AIO(closeport2)(env(), nullptr, first.handle);
    // The port is already closed, so the handle is cleared to keep the Port object from holding on
    // to a handle that is no longer valid.
    first.handle = 0;
    EXPECT_FALSE(jvm.pending());
    EXPECT_TRUE(descriptorClosed(firstFd));

    // The second port still carries a read from submission to completion.
    DescriptorPair pair;
    jlong chan = second.channel(pair.fds[0]);
    ASSERT_NE(chan, 0);
    char buffer[16] = {};
    Iocb request;
    request->pIOChan = chan;
    request->callId = 77;
    request.setBuffer(0, buffer, sizeof buffer);
    // Nothing has been written to the peer yet, so the immediate attempt would block; with waiting
    // allowed the read is queued and the call returns true. The five bytes written next are what
    // make the descriptor ready.
    ASSERT_TRUE(AIO(multiIO3)(env(), nullptr, request.address(), 0, 1, JNI_TRUE, JNI_FALSE, 1, JNI_FALSE));
    writeAll(pair.fds[1], "hello", 5);
    Iocb completion;
    jlongArray records = jvm.newLongArray({completion.address()});
    // The result arrives in a second IOCB, not in the one submitted: channel, call id, error and
    // byte count are read from `completion`, while the data itself lands in the buffer named by
    // `request`.
    EXPECT_EQ(AIO(getioev3)(env(), nullptr, records, 1, 5000, second.handle), 1);
    EXPECT_FALSE(jvm.pending());
    EXPECT_EQ(completion->completed, 1);
    EXPECT_EQ(completion->pIOChan, chan);
    EXPECT_EQ(completion->callId, 77);
    EXPECT_EQ(completion->errorCode, 0);
    EXPECT_EQ(completion->bytes, 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    AIO(dispose)(env(), nullptr, chan);
    EXPECT_FALSE(jvm.pending());
}

struct NullHandle {
    const char* name;
    std::function<jlong(JNIEnv*, int fd)> call;
    const char* message;
};

const NullHandle kNullHandles[] = {
    {"closeport2(0)",
     [](JNIEnv* env, int) {
         AIO(closeport2)(env, nullptr, 0);
         return (jlong)0;
     },
     "Unable to obtain epollType structure!"},
    {"dispose(0)",
     [](JNIEnv* env, int) {
         AIO(dispose)(env, nullptr, 0);
         return (jlong)0;
     },
     "Unable to obtain epoll_event structure!"},
    {"prepare2(fd, 0)", [](JNIEnv* env, int fd) { return AIO(prepare2)(env, nullptr, fd, 0); },
     "Unable to obtain epollType structure!"},
};

TEST_F(LibraryTest, NullHandlesThrowAndTouchNothing) {
    Port port(env());
    DescriptorPair pair;
    // One retired channel serves as a witness. With a single known record on the free list, both
    // its length and its head can be checked after each failing call, which an empty list would
    // show less clearly.
    jlong retired = port.channel(pair.fds[0]);
    AIO(dispose)(env(), nullptr, retired);
    ASSERT_EQ(freeListLength(port.get()), 1);
    // O_APPEND is a flag that would be lost if prepare2 replaced the status flags in spite of the
    // null port, so comparing them afterwards shows whether the descriptor was touched.
    fcntl(pair.fds[1], F_SETFL, O_APPEND);
    const int flags = fcntl(pair.fds[1], F_GETFL);

    for (const NullHandle& c : kNullHandles) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(env(), pair.fds[1]), 0);
        const Thrown t = jvm.last();
        EXPECT_EQ(t.className, kHostClass);
        EXPECT_EQ(t.message, c.message);
        EXPECT_EQ(t.platformText, "AIO_INTERNAL_ERROR");
        EXPECT_EQ(t.code, -99);
        jvm.clearPending();
        EXPECT_EQ(fcntl(pair.fds[1], F_GETFL), flags);
        EXPECT_EQ(freeListLength(port.get()), 1);
        EXPECT_EQ(port->pHead, channelOf(retired));
        EXPECT_TRUE(descriptorOpen(port->epollFd));
    }
}

TEST_F(LibraryTest, ClosingAPortClosesItsEpollDescriptorAndFreesItsList) {
    // LeakSanitizer (sanitized build) and interpose_ports (release build) check the freeing itself.
    for (int retired : {0, 1, 40}) {
        SCOPED_TRACE(std::to_string(retired) + " retired channels");
        Port port(env());
        DescriptorPair pair;
        for (int i = 0; i < retired; i++) {
            AIO(dispose)(env(), nullptr, port.channel(pair.fds[0]));
        }
        ASSERT_FALSE(jvm.pending());
        ASSERT_EQ(freeListLength(port.get()), retired);
        const int epollFd = port->epollFd;
        AIO(closeport2)(env(), nullptr, port.handle);
        port.handle = 0;
        EXPECT_FALSE(jvm.pending());
        EXPECT_TRUE(descriptorClosed(epollFd));
    }
}

// ---- The free list through getEvent, putEvent and removeEvent ----

class FreeListTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        port = std::make_unique<Port>(env());
        for (EpollEvent*& r : records) {
            r = getEpollEvent();
        }
    }
    // The order matters: the port frees whatever is on its free list, so the list is emptied
    // before the records are destroyed here, and the port goes last. Otherwise the records would
    // be freed twice.
    void TearDown() override {
        // The records are the test's own: take them off the list before the port would free them.
        while (getEvent(port->get()) != nullptr) {
        }
        for (EpollEvent* r : records) {
            pthread_mutex_destroy(&r->mutex);
            free(r);
        }
        port.reset();
        LibraryTest::TearDown();
    }
    epollType* list() { return port->get(); }
    // Names map to indices by distance from 'A', so 'C' is records[2]. There is no range check:
    // only 'A' to 'D' are valid.
    EpollEvent* rec(char name) { return records[name - 'A']; }
    void put(const std::string& names) {
        for (char n : names) {
            putEvent(rec(n), list());
        }
    }
    // Empty when the list is well formed and holds exactly `names`, oldest first, and every record
    // not on it has a null link.
    std::string problems(const std::string& names) {
        std::map<EpollEvent*, char> nameOf;
        for (char n = 'A'; n < 'A' + (char)kRecords; n++) {
            nameOf[rec(n)] = n;
        }
        std::ostringstream out;
        epollType* p = list();
        if ((p->pHead == nullptr) != (p->pTail == nullptr)) {
            out << "pHead and pTail disagree about emptiness; ";
        }
        std::string walked;
        EpollEvent* last = nullptr;
        // The size limit ends the walk on a list that loops. With four records it stops after five
        // steps, so a loop over A, B and C reads as "ABCAB", which matches no expected string and
        // is reported instead of hanging the test.
        for (EpollEvent* c = p->pHead; c != nullptr && walked.size() <= kRecords; c = c->pNext) {
            walked += nameOf.count(c) ? nameOf[c] : '?';
            last = c;
        }
        if (walked != names) {
            out << "list holds \"" << walked << "\"; ";
        }
        // On an empty list both sides are null. On any other list this catches a tail left
        // pointing at a removed or an earlier record even though the walk itself reads correctly.
        if (last != p->pTail) {
            out << "the walk does not end at pTail; ";
        }
        if (p->pTail != nullptr && p->pTail->pNext != nullptr) {
            out << "the tail has a successor; ";
        }
        for (char n = 'A'; n < 'A' + (char)kRecords; n++) {
            if (names.find(n) == std::string::npos && rec(n)->pNext != nullptr) {
                out << n << " is off the list but linked; ";
            }
        }
        return out.str();
    }

    static constexpr size_t kRecords = 4;
    std::unique_ptr<Port> port;
    EpollEvent* records[kRecords] = {};
};

TEST_F(FreeListTest, IsFirstInFirstOut) {
    EXPECT_EQ(getEvent(list()), nullptr);
    EXPECT_EQ(problems(""), "");
    put("ABC");
    EXPECT_EQ(problems("ABC"), "");
    for (char expected : std::string("ABC")) {
        EpollEvent* got = getEvent(list());
        EXPECT_EQ(got, rec(expected)) << "expected " << expected;
        if (got != nullptr) {
            EXPECT_EQ(got->pNext, nullptr);
        }
    }
    EXPECT_EQ(getEvent(list()), nullptr);
    EXPECT_EQ(problems(""), "");
}

struct ListEdit {
    const char* name;
    const char* before;
    char record;
    const char* after;
};

// Putting a listed record again must not move it either: adding 'A' to "ABC" leaves "ABC", not
// "BCA".
const ListEdit kPutAgain[] = {
    {"tail", "ABC", 'C', "ABC"},
    {"head", "ABC", 'A', "ABC"},
    {"middle", "ABC", 'B', "ABC"},
    {"only entry", "A", 'A', "A"},
};

TEST_F(FreeListTest, PuttingAListedRecordAgainLeavesOneEntry) {
    for (const ListEdit& e : kPutAgain) {
        SCOPED_TRACE(e.name);
        // Draining through getEvent also clears the link of each record it returns, so every case
        // starts with an empty list and four unlinked records, whatever the previous case left.
        while (getEvent(list()) != nullptr) {
        }
        put(e.before);
        putEvent(rec(e.record), list());
        EXPECT_EQ(problems(e.after), "");
    }
}

const ListEdit kRemove[] = {
    {"head", "ABC", 'A', "BC"},
    {"tail", "ABC", 'C', "AB"},
    {"middle", "ABC", 'B', "AC"},
    {"only entry", "A", 'A', ""},
    {"absent", "AB", 'C', "AB"},
    {"absent from an empty list", "", 'A', ""},
};

TEST_F(FreeListTest, RemoveKeepsTheListWellFormed) {
    for (const ListEdit& e : kRemove) {
        SCOPED_TRACE(e.name);
        while (getEvent(list()) != nullptr) {
        }
        put(e.before);
        removeEvent(rec(e.record), list());
        EXPECT_EQ(problems(e.after), "");
        // The removed record can be appended again, and the list then ends with it.
        putEvent(rec(e.record), list());
        // Appending straight after a removal shows that the tail was kept right. Removing 'A' from
        // "ABC" gives "BC" and then "BCA"; for the absent record 'C' the list goes from "AB" to
        // "ABC".
        EXPECT_EQ(problems(std::string(e.after) + e.record), "");
    }
}

// ---- Trim of the free list by aio_dispose ----

struct TrimPoint {
    int disposed;  // channels disposed so far
    int length;    // free-list length afterwards
    int oldest;    // 1-based disposal number of the head
};

// Records leave the list 32 at a time, oldest first, once it has reached 64.
const TrimPoint kTrimPoints[] = {{1, 1, 1}, {63, 63, 1}, {64, 64, 1}, {65, 33, 33}, {96, 64, 33}, {97, 33, 65}};

TEST_F(LibraryTest, DisposeTrimsTheOldestRecordsOnceTheListReaches64) {
    Port port(env());
    DescriptorPair pair;
    std::vector<jlong> channels;
    size_t point = 0;
    // 97 disposals are enough to pass two trims. Disposal 65 makes 65 - 32 = 33 entries with
    // number 33 at the head; the list grows back to 64 at disposal 96, and disposal 97 leaves 33
    // again, now starting at 65.
    for (int n = 1; n <= 97; n++) {
        channels.push_back(port.channel(pair.fds[0]));
        AIO(dispose)(env(), nullptr, channels.back());
        ASSERT_FALSE(jvm.pending());
        // The table is consumed in step with n, so its rows must be in ascending order of
        // `disposed`. A row out of order would stall `point`, which the check after the loop turns
        // into a failure.
        if (point < std::size(kTrimPoints) && kTrimPoints[point].disposed == n) {
            const TrimPoint& p = kTrimPoints[point++];
            SCOPED_TRACE("after " + std::to_string(n) + " disposals");
            ASSERT_EQ(freeListLength(port.get()), p.length);
            // The list holds the newest `length` records in disposal order.
            EpollEvent* c = port->pHead;
            // The length asserted above equals n - oldest + 1, so c stays non-null for the whole
            // loop. Trimmed records are never looked at, since the handles before `oldest` may
            // name freed memory.
            for (int k = p.oldest; k <= n; k++, c = c->pNext) {
                ASSERT_EQ(c, channelOf(channels[(size_t)k - 1])) << "disposal " << k;
                EXPECT_EQ(c->magic, 0xDEADBEEFu);
            }
            EXPECT_EQ(port->pTail, channelOf(channels.back()));
        }
    }
    EXPECT_EQ(point, std::size(kTrimPoints));
}

}  // namespace
