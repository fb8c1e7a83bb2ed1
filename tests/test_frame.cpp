// Library frame: initialisation paths, shutdown, exception reporting and the error text.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "support.h"

namespace {

// Drives the library's init, shutdown, raiseException, error text and IOCB hooks through a fake
// JVM that records thrown exceptions and counts live global references. Expected outcomes sit
// mostly in tables, and the tests walk the rows and compare what the fake recorded. The library's
// own state outlives a FakeJvm, so a test that initialises in this process shuts down again before
// it ends; otherwise the next one would start initialised. Whether a report is a host exception or
// a plain Throwable depends on whether a host class is recorded at that moment. Descriptor
// exhaustion runs in a child process, because it lowers a limit of the whole process.
const char* const kThrowable = "java/lang/Throwable";
const char* const kNotInitialised = "Library not initialized";

// Whether the library is initialised, told by whether a port can be made; leaves nothing pending.
bool libraryInitialised(FakeJvm& jvm) {
    jlong port = AIO(newCompletionPort)(jvm.env(), nullptr);
    if (port == 0) {
        jvm.clearPending();
        return false;
    }
    // The port made by the probe is closed again, so that repeated probes leave no port behind.
    AIO(closeport2)(jvm.env(), nullptr, port);
    return true;
}

// A plain Throwable carries the message alone: platform text and code keep their empty values even
// when the report was given a code such as 24.
void expectPlainThrowable(const Thrown& t, const char* message) {
    EXPECT_EQ(t.className, kThrowable);
    EXPECT_EQ(t.message, message);
    EXPECT_EQ(t.platformText, "");
    EXPECT_EQ(t.code, 0);
    EXPECT_FALSE(t.constructed);
}

// The three values checked here are the arguments of the host constructor (String, String, int),
// in that order; constructed tells that the exception came through it.
void expectHostException(const Thrown& t, const char* message, const char* platform, int code) {
    EXPECT_EQ(t.className, kHostClass);
    EXPECT_EQ(t.message, message);
    EXPECT_EQ(t.platformText, platform);
    EXPECT_EQ(t.code, code);
    EXPECT_TRUE(t.constructed);
}

// ---- aio_init on each of its paths ----

struct InitPath {
    const char* name;
    // Class given to the init under test; an earlier init, where the row asks for one, uses
    // hostExceptionClass instead.
    FakeClass* hostClass;
    bool initialisedBefore;
    bool failFindThrowable;
    bool failNewGlobalRef;
    size_t thrownCount;       // exceptions recorded by the fake during the call, cleared ones included
    const char* thrownClass;  // class of the exception left pending; nullptr: none
    const char* message;      // its message; nullptr: not checked
    // Also picks the follow-up in the test: a probe of the library when true, a fresh init that
    // must succeed when false.
    bool initialisedAfter;
    // 1 while the library holds the host class, 0 when init gave up; a failed path that kept its
    // reference would show here.
    int globalRefsAfter;
};

// Init returns 12 in every row, failed ones included, so the return value does not tell success
// from failure; the pending exception does.
const InitPath kInitPaths[] = {
    {"success", &hostExceptionClass, false, false, false, 0, nullptr, nullptr, true, 1},
    {"already initialised", &hostExceptionClass, true, false, false, 1, kHostClass, "Library already initialized!",
     true, 1},
    {"Throwable not found", &hostExceptionClass, false, true, false, 1, "java/lang/NoClassDefFoundError", kThrowable,
     false, 0},
    {"not throwable", &notThrowableClass, false, false, false, 1, kThrowable, "Exception class is not throwable.",
     false, 0},
    // The fake's NoSuchMethodError is cleared and replaced by the library's own Throwable.
    {"constructor missing", &ctorlessThrowableClass, false, false, false, 2, kThrowable,
     "Cannot find (Ljava/lang/String;Ljava/lang/String;I)V constructor on exception class", false, 0},
    {"global reference refused", &hostExceptionClass, false, false, true, 1, kThrowable, nullptr, false, 0},
};

class InitPathTest : public ::testing::TestWithParam<InitPath> {};

// Runs one row in three stages: bring the library to the starting state, call init with the row's
// failure switched on, then switch it off and check by further calls which state was left behind.
TEST_P(InitPathTest, ReturnsCapabilitiesAndLeavesTheStateItNames) {
    const InitPath& p = GetParam();
    FakeJvm jvm;
    if (p.initialisedBefore) {
        ASSERT_EQ(AIO(init)(jvm.env(), nullptr, 0, asClass(hostExceptionClass)), 12);
        ASSERT_FALSE(jvm.pending());
    }
    // Set after the preparing init, which must not run into the failure meant for the call under
    // test.
    jvm.failFindThrowable = p.failFindThrowable;
    jvm.failNewGlobalRef = p.failNewGlobalRef;

    EXPECT_EQ(AIO(init)(jvm.env(), nullptr, 0, asClass(*p.hostClass)), 12);

    std::vector<Thrown> thrown = jvm.thrown();
    EXPECT_EQ(thrown.size(), p.thrownCount);
    if (p.thrownClass == nullptr) {
        EXPECT_FALSE(jvm.pending());
    } else {
        EXPECT_TRUE(jvm.pending());
        // Stops the test here on an empty list, since back() below needs an element.
        ASSERT_FALSE(thrown.empty());
        EXPECT_EQ(thrown.back().className, p.thrownClass);
        if (p.message != nullptr) {
            EXPECT_EQ(thrown.back().message, p.message);
        }
    }
    EXPECT_EQ(jvm.liveGlobalRefs(), p.globalRefsAfter);

    // The switches go off and the exception is cleared before the follow-up; left on, they would
    // make the good init below fail too.
    jvm.failFindThrowable = false;
    jvm.failNewGlobalRef = false;
    jvm.clearPending();
    if (p.initialisedAfter) {
        EXPECT_TRUE(libraryInitialised(jvm));
    } else {
        // Uninitialised without a recorded class: a plain Throwable, and a good init still works.
        EXPECT_EQ(AIO(newCompletionPort)(jvm.env(), nullptr), 0);
        expectPlainThrowable(jvm.last(), kNotInitialised);
        jvm.clearPending();
        EXPECT_EQ(AIO(init)(jvm.env(), nullptr, 0, asClass(hostExceptionClass)), 12);
        EXPECT_FALSE(jvm.pending());
        EXPECT_EQ(jvm.liveGlobalRefs(), 1);
    }
    // Both branches arrive here with the library initialised, so one shutdown releases the
    // reference and leaves the next row a clean start.
    AIO(shutdown)(jvm.env(), nullptr);
    EXPECT_FALSE(jvm.pending());
    EXPECT_EQ(jvm.liveGlobalRefs(), 0);
}

INSTANTIATE_TEST_SUITE_P(Frame, InitPathTest, ::testing::ValuesIn(kInitPaths),
                         [](const ::testing::TestParamInfo<InitPath>& info) {
                             // GoogleTest accepts letters, digits and underscores in a parameter
                             // name, so "already initialised" becomes "already_initialised". Names
                             // of rows must stay distinct after this replacement.
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 // The cast matters because isalnum is undefined for negative
                                 // values, which a plain char can hold.
                                 if (!isalnum((unsigned char)c)) c = '_';
                             }
                             return name;
                         });

TEST(Frame, SecondInitThrowsHostExceptionAndKeepsTheState) {
    FakeJvm jvm;
    ASSERT_EQ(AIO(init)(jvm.env(), nullptr, 0, asClass(hostExceptionClass)), 12);
    jlong port = AIO(newCompletionPort)(jvm.env(), nullptr);
    ASSERT_NE(port, 0);

    // A second init with a class that would fail must not even look at it.
    EXPECT_EQ(AIO(init)(jvm.env(), nullptr, 0, asClass(notThrowableClass)), 12);
    expectHostException(jvm.last(), "Library already initialized!", "AIO_INTERNAL_ERROR", -99);
    EXPECT_EQ(jvm.liveGlobalRefs(), 1);
    jvm.clearPending();

    // The port made before is still usable and the library still reports through the host class.
    AIO(closeport2)(jvm.env(), nullptr, port);
    EXPECT_FALSE(jvm.pending());
    // Closing port 0 is a mistake made on purpose: the class of the resulting exception shows that
    // the recorded host class survived the refused init.
    AIO(closeport2)(jvm.env(), nullptr, 0);
    EXPECT_EQ(jvm.last().className, kHostClass);
    jvm.clearPending();
    AIO(shutdown)(jvm.env(), nullptr);
    EXPECT_FALSE(jvm.pending());
    EXPECT_EQ(jvm.liveGlobalRefs(), 0);
}

TEST(Frame, InitShutdownCyclesSwitchBetweenHostClassAndPlainThrowable) {
    FakeJvm jvm;
    for (int cycle = 0; cycle < 3; cycle++) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        EXPECT_EQ(AIO(init)(jvm.env(), nullptr, 0, asClass(hostExceptionClass)), 12);
        ASSERT_FALSE(jvm.pending());
        EXPECT_EQ(jvm.liveGlobalRefs(), 1);
        raiseException(jvm.env(), "test", "while initialised", -99);
        expectHostException(jvm.last(), "while initialised", "AIO_INTERNAL_ERROR", -99);
        jvm.clearPending();

        AIO(shutdown)(jvm.env(), nullptr);
        EXPECT_FALSE(jvm.pending());
        EXPECT_EQ(jvm.liveGlobalRefs(), 0);

        // The second shutdown finds nothing to shut down and reports it. The host class is already
        // released, so the report is a plain Throwable, and it must not spoil the init of the next
        // cycle.
        AIO(shutdown)(jvm.env(), nullptr);
        expectPlainThrowable(jvm.last(), kNotInitialised);
        jvm.clearPending();
    }
}

// ---- raiseException ----

struct Report {
    const char* name;
    bool initialised;
    int code;
    // True exactly in the initialised rows: without a recorded class there is no host exception to
    // construct.
    bool hostClass;
    const char* platform;
};

// The text depends on the code being exactly -99. Neighbouring cases such as -1 and 0 count as
// platform errors, just like errno 24.
const Report kReports[] = {
    {"internal", true, -99, true, "AIO_INTERNAL_ERROR"},
    {"errno", true, 24, true, "Platform OS error"},
    {"zero", true, 0, true, "Platform OS error"},
    {"negative other than -99", true, -1, true, "Platform OS error"},
    {"uninitialised internal", false, -99, false, ""},
    {"uninitialised errno", false, 24, false, ""},
};

TEST(Frame, RaiseExceptionCarriesMessagePlatformTextAndCode) {
    for (const Report& r : kReports) {
        SCOPED_TRACE(r.name);
        // A fresh fake for each row starts with an empty record, which the count of one thrown
        // exception below relies on.
        FakeJvm jvm;
        if (r.initialised) {
            ASSERT_EQ(AIO(init)(jvm.env(), nullptr, 0, asClass(hostExceptionClass)), 12);
            ASSERT_FALSE(jvm.pending());
        }
        raiseException(jvm.env(), "some_operation", "the message", r.code);
        ASSERT_EQ(jvm.thrown().size(), 1u);
        EXPECT_TRUE(jvm.pending());
        if (r.hostClass) {
            expectHostException(jvm.last(), "the message", r.platform, r.code);
        } else {
            expectPlainThrowable(jvm.last(), "the message");
        }
        jvm.clearPending();
        // Shutdown of an uninitialised library throws, so it is called just for the rows that
        // initialised.
        if (r.initialised) {
            AIO(shutdown)(jvm.env(), nullptr);
        }
        EXPECT_EQ(jvm.liveGlobalRefs(), 0);
    }
}

struct JniFailure {
    const char* name;
    // Which NewStringUTF call fails, counted from 0: the message is string 0, the platform text
    // string 1, and -1 fails none.
    int failStringNumber;
    bool failNewObject;
    const char* vmError;  // message the fake gives its OutOfMemoryError
};

const JniFailure kJniFailures[] = {
    {"message string", 0, false, "NewStringUTF"},
    {"platform string", 1, false, "NewStringUTF"},
    {"exception object", -1, true, "NewObject"},
};

// JNI allows hardly any call while an exception is pending, so raiseException has to stop at the
// first failed step. Had it gone on to throw its own exception, two would be recorded instead of
// the one OutOfMemoryError.
TEST_F(LibraryTest, RaiseExceptionLeavesOnlyTheVmErrorWhenJniFails) {
    for (const JniFailure& f : kJniFailures) {
        SCOPED_TRACE(f.name);
        FakeJvm local;  // its own string counter
        ASSERT_TRUE(local.thrown().empty());
        local.failStringNumber = f.failStringNumber;
        local.failNewObject = f.failNewObject;
        raiseException(local.env(), "some_operation", "lost message", -99);
        std::vector<Thrown> thrown = local.thrown();
        ASSERT_EQ(thrown.size(), 1u);
        EXPECT_EQ(thrown[0].className, "java/lang/OutOfMemoryError");
        EXPECT_EQ(thrown[0].message, f.vmError);
        EXPECT_TRUE(local.pending());
    }
}

// ---- aio_getErrorString ----

struct ErrorText {
    int error;
    size_t arrayLength;
};

// 123456 is no known error number, yet still yields a text. The last row gives an array of 4
// bytes, too short for the text of error 11.
const ErrorText kErrorTexts[] = {{11, 256}, {2, 256}, {24, 256}, {123456, 256}, {11, 4}};

TEST(Frame, GetErrorStringCopiesTheTextWithoutItsTerminator) {
    for (const ErrorText& e : kErrorTexts) {
        SCOPED_TRACE("error " + std::to_string(e.error) + ", array of " + std::to_string(e.arrayLength));
        FakeJvm jvm;
        // Copied at once, because strerror may reuse its buffer on the next call, and the library
        // call below needs a text of its own.
        const std::string text = strerror(e.error);
        ASSERT_LT(text.size(), 256u);
        jbyteArray array = jvm.newByteArray(e.arrayLength, 0x5A);

        // The full text length is returned even when the array is too short, so the value alone
        // does not say that anything was copied.
        EXPECT_EQ(AIO(getErrorString)(jvm.env(), nullptr, e.error, array), (jint)text.size());

        std::vector<jbyte> bytes = jvm.bytes(array);
        // An array of exactly the text's length suffices, as no terminator is written.
        if (e.arrayLength >= text.size()) {
            EXPECT_FALSE(jvm.pending());
            EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + (long)text.size()), text);
            for (size_t i = text.size(); i < bytes.size(); i++) {
                ASSERT_EQ(bytes[i], 0x5A) << "byte " << i << " behind the text changed";
            }
        } else {
            EXPECT_EQ(jvm.last().className, "java/lang/ArrayIndexOutOfBoundsException");
            // The copy is all or nothing: a short array keeps its filling of 0x5A in every byte.
            EXPECT_EQ(bytes, std::vector<jbyte>(e.arrayLength, 0x5A));
        }
    }
}

TEST(Frame, IocbHooksTouchNeitherTheEnvironmentNorTheState) {
    // A JNIEnv without a function table: any JNI call through it would crash.
    JNIEnv bare{};
    FakeJvm jvm;
    // The order matters: the uninitialised round comes first, then init runs once and the single
    // shutdown after the loop undoes it.
    for (bool initialised : {false, true}) {
        SCOPED_TRACE(initialised ? "initialised" : "uninitialised");
        if (initialised) {
            ASSERT_EQ(AIO(init)(jvm.env(), nullptr, 0, asClass(hostExceptionClass)), 12);
        }
        AIO(initIOCB)(&bare, nullptr);
        AIO(termIOCB)(&bare, nullptr);
        EXPECT_EQ(libraryInitialised(jvm), initialised);
    }
    AIO(shutdown)(jvm.env(), nullptr);
    EXPECT_EQ(jvm.liveGlobalRefs(), 0);
}

// ---- Descriptors ----

// Open descriptors of this process, leaving out trace streams (each traced init opens one and
// never closes it) and the directory stream of the count itself.
int countDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    for (dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
        // Skips "." and ".." as well as the descriptor opendir itself holds, which would otherwise
        // add one to every count.
        if (entry->d_name[0] == '.' || atoi(entry->d_name) == dirfd(dir)) {
            continue;
        }
        char link[64];
        char target[PATH_MAX] = {};
        snprintf(link, sizeof link, "/proc/self/fd/%s", entry->d_name);
        ssize_t n = readlink(link, target, sizeof target - 1);
        // readlink writes no terminator, so the length comes from its result. A link that cannot
        // be read gives an empty path and is still counted.
        const std::string path(target, n > 0 ? (size_t)n : 0);
        const std::string traceName = "/traceaio.txt";
        // The size is compared first because the subtraction is unsigned: a path of 5 characters
        // less the 13 of the trace name would wrap to a huge position, and compare would throw.
        const bool traceStream = path.size() >= traceName.size() &&
                                 path.compare(path.size() - traceName.size(), traceName.size(), traceName) == 0;
        if (traceStream) {
            continue;
        }
        count++;
    }
    closedir(dir);
    return count;
}

TEST(Frame, InitShutdownCyclesLeakNoDescriptor) {
    FakeJvm jvm;
    // One cycle first: the library's epoll descriptor outlives shutdown until the next init.
    ASSERT_EQ(AIO(init)(jvm.env(), nullptr, 0, asClass(hostExceptionClass)), 12);
    AIO(shutdown)(jvm.env(), nullptr);
    // Taken after the warm-up cycle, so the surviving epoll descriptor is in both counts. A leak
    // of one descriptor per cycle would then show as before + 50.
    const int before = countDescriptors();
    ASSERT_GT(before, 0);
    for (int cycle = 0; cycle < 50; cycle++) {
        AIO(init)(jvm.env(), nullptr, 0, asClass(hostExceptionClass));
        AIO(shutdown)(jvm.env(), nullptr);
    }
    // Nothing in the loop clears exceptions, so this one check covers the failure of any cycle.
    EXPECT_FALSE(jvm.pending());
    EXPECT_EQ(countDescriptors(), before);
    EXPECT_EQ(jvm.liveGlobalRefs(), 0);
}

// ---- epoll_create failing for real: out of descriptors in a child process ----

#define CHILD_CHECK(cond, step)                                      \
    do {                                                             \
        if (!(cond)) {                                               \
            fprintf(stderr, "failed at step %d: %s\n", step, #cond); \
            return step;                                             \
        }                                                            \
    } while (0)

// Runs in the child; returns 0 when everything held, else the number of the failed step.
int exhaustDescriptorsAndInit() {
    const int open = countDescriptors();
    CHILD_CHECK(open > 0, 1);
    struct rlimit limit;
    CHILD_CHECK(getrlimit(RLIMIT_NOFILE, &limit) == 0, 2);
    // Leaves a small gap to fill. With descriptors 0 to 4 open, the limit becomes 21, so 16 more
    // fit (5 to 20) and the next open fails, well before the 64 slots of filler run out.
    limit.rlim_cur = (rlim_t)open + 16;
    CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &limit) == 0, 3);
    int filler[64];
    int fillers = 0;
    int fd;
    while (fillers < 64 && (fd = ::open("/dev/null", O_RDONLY)) >= 0) {
        filler[fillers++] = fd;
    }
    // Fewer than 64 fillers means the loop ended on a failed open, so errno is its error; EMFILE
    // confirms that the limit was the cause.
    CHILD_CHECK(fillers < 64 && errno == EMFILE, 4);

    FakeJvm jvm;
    CHILD_CHECK(AIO(init)(jvm.env(), nullptr, 0, asClass(hostExceptionClass)) == 12, 5);
    Thrown t = jvm.last();
    CHILD_CHECK(t.className == kHostClass && t.constructed, 6);
    CHILD_CHECK(t.message == "Problem creating epoll file descriptor", 7);
    CHILD_CHECK(t.platformText == "Platform OS error", 8);
    CHILD_CHECK(t.code == EMFILE, 9);
    jvm.clearPending();

    // Epoll unavailable: not initialised, but the class is recorded, so reports are of the host class.
    CHILD_CHECK(AIO(newCompletionPort)(jvm.env(), nullptr) == 0, 10);
    t = jvm.last();
    CHILD_CHECK(t.className == kHostClass && t.message == kNotInitialised, 11);
    CHILD_CHECK(t.platformText == "AIO_INTERNAL_ERROR" && t.code == -99, 12);
    jvm.clearPending();
    CHILD_CHECK(jvm.liveGlobalRefs() == 1, 13);

    // With descriptors again a new init succeeds and replaces the reference instead of adding one.
    for (int i = 0; i < 4 && fillers > 0; i++) {
        close(filler[--fillers]);
    }
    CHILD_CHECK(AIO(init)(jvm.env(), nullptr, 0, asClass(hostExceptionClass)) == 12, 14);
    CHILD_CHECK(!jvm.pending(), 15);
    CHILD_CHECK(jvm.liveGlobalRefs() == 1, 16);
    AIO(shutdown)(jvm.env(), nullptr);
    CHILD_CHECK(!jvm.pending() && jvm.liveGlobalRefs() == 0, 17);
    return 0;
}

// EXPECT_EXIT runs the statement in a child, so the lowered limit and the changed library state
// never reach the other tests. The exit code is the number of the failed step. GoogleTest runs
// suites named *DeathTest ahead of the others.
TEST(FrameDeathTest, EpollCreateFailureReportsErrnoThroughTheHostClass) {
    EXPECT_EXIT(_exit(exhaustDescriptorsAndInit()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
