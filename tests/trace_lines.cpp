// The traced build's log: every case runs in a fresh working directory and compares traceaio.txt
// with the lines its operations must write. Descriptors are made known (dup2 to fixed numbers) and
// addresses are taken from the records, so most values are compared exactly; {addr} stands for an
// address a test cannot know (a stack array, a record freed within the call).
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

// Allocation failures need malloc interposed in the executable, which the sanitizers' runtimes own.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define TRACE_CAN_FAIL_MALLOC 1
#include "interpose.h"
#endif

namespace {

using Lines = std::vector<std::string>;

// The parameter tables spell this number out in their expected lines, as in ", return(100) for fd
// 57", so a change here has to be made in those strings too.
constexpr int kChannelFd = 57;  // the descriptor every channel of these cases is known by
// A second number for the same socket, used where two channels share one connection. The case that
// duplicates onto it also closes it, because KnownSocket closes only its own number.
constexpr int kSecondFd = 58;
constexpr int kWait = 1000;     // time-out of harvests that have an event ready

// The result is cut at 511 characters by vsnprintf and then copied into the returned string, so
// the local buffer may go out of scope. That is ample for the single pointers and numbers
// formatted here.
std::string fmt(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// Values as the C library prints them: %p, and the whole address as hexadecimal digits.
std::string ptr(const void* p) {
    // glibc prints a null pointer as "(nil)" and others as "0x" with lower-case digits.
    // linePattern accepts exactly these two forms for {addr}.
    return fmt("%p", p);
}
std::string ptr(jlong handle) {
    return ptr(handleToPtr(handle));
}
// No "0x" prefix and no padding: 0x2A gives "2A". The cast makes the argument match %ll whatever
// type uintptr_t is on the platform.
std::string upperHex(uintptr_t value) {
    return fmt("%llX", (unsigned long long)value);
}
std::string lowerHex(uintptr_t value) {
    return fmt("%llx", (unsigned long long)value);
}
std::string dec(long long value) {
    return std::to_string(value);
}

// The left operand is taken by value and extended, so shared constants such as kInitLines stay
// unchanged when a case appends to them. A bare braced list cannot be an operand of +, which is
// why the cases write Lines{...} around their literals.
Lines operator+(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One line of an expected trace as a regex: literal text, {addr} for an unknown %p value.
std::regex linePattern(const std::string& line) {
    // These characters are escaped so that they match themselves. Without that the parentheses in
    // "(system error = -99)" would become a group and the trace's real parentheses would not
    // match.
    static const std::string special = R"(\^$.|?*+()[]{}/)";
    std::string re;
    for (size_t i = 0; i < line.size(); i++) {
        // compare clamps the length at the end of the string, so a line that ends in fewer than
        // six characters is simply unequal. A brace that does not start {addr} falls through and
        // is escaped like other text.
        if (line.compare(i, 6, "{addr}") == 0) {
            re += "(0x[0-9a-f]+|\\(nil\\))";
            // The placeholder is six characters long. Five are skipped here and the loop's own
            // increment takes the sixth.
            i += 5;
        } else {
            if (special.find(line[i]) != std::string::npos) {
                re += '\\';
            }
            re += line[i];
        }
    }
    return std::regex(re);
}

// Each line keeps its line end, so "a\nb" gives {"a\n", "b"} and "a\n" gives {"a\n", ""}. A line
// end missing from just one side therefore shows up as a difference.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start + 1));
    }
    lines.push_back(text.substr(start));  // the text after the last line end, often empty
    return lines;
}

// The expected writes are joined first, so that a text without line end continues the next line.
void expectTrace(const std::string& actual, const Lines& expected) {
    // Example: " raiseException: Exception before initialization" followed by "getErrorString
    // msgLen = 32\n" is two writes but one line of the file, and it has to be compared as one.
    std::string joined;
    for (const std::string& write : expected) {
        joined += write;
    }
    std::vector<std::string> want = splitLines(joined);
    std::vector<std::string> have = splitLines(actual);
    // The loop runs to the longer of the two lists, so a missing line and a surplus line both
    // fail. The bounds are tested before the match, which keeps the indexing of both vectors
    // valid.
    for (size_t i = 0; i < want.size() || i < have.size(); i++) {
        if (i >= want.size() || i >= have.size() || !std::regex_match(have[i], linePattern(want[i]))) {
            // Only the first difference is reported, since one extra line would shift all that
            // follow. The failure is not fatal: the calling test goes on, so its dispose calls and
            // other clean-up still run.
            ADD_FAILURE() << "trace differs at line " << i + 1 << "\n  expected: "
                          << (i < want.size() ? want[i] : "<end>") << "\n  actual:   "
                          << (i < have.size() ? have[i] : "<end>") << "\nwhole trace:\n"
                          << actual;
            return;
        }
    }
}

// Lines of the common operations.
Lines portLines(const Port& port) {
    // The middle line names the operation with a trailing 1, unlike the exception line of a
    // refused creation. The port is read when this is called, so it must still exist then.
    return {">aio_newCompletionPort\n", " aio_newCompletionPort1: epoll_fd = " + dec(port->epollFd) + "\n",
            "<aio_newCompletionPort\n"};
}

Lines prepareLines(const Port& port, jlong chan, int fd) {
    std::string epollFd = dec(port->epollFd);
    // The nested getEpollEvent lines show the address of the new channel record, which is the
    // handle the call returns. The text is compared letter by letter, so its spacing and the
    // spelling "aio_preprare2" belong to the expectation.
    return {">aio_prepare2\n",
            " aio_prepare2:  epoll_fd = " + epollFd + " \n",
            ">getEpollEvent\n",
            "<getEpollEvent: iochan=" + ptr(chan) + "\n",
            " aio_preprare2: Added fd " + dec(fd) + " to the epoll fd = " + epollFd + " \n",
            "<aio_prepare2\n"};
}

Lines disposeLines(const Port& port, int fd) {
    // The removal from the epoll set comes before the record is given back. A dispose that fails
    // at the removal therefore shows neither the returnEpollEvent lines nor the exit line.
    return {">aio_dispose\n", " aio_dispose: Removed fd " + dec(fd) + " from epoll fd " + dec(port->epollFd) + " \n",
            ">returnEpollEvent\n", "<returnEpollEvent\n", "<aio_dispose\n"};
}

// The lines of aio_multiIO3 up to its transfer. firstBase is the first buffer of a read; a write
// prints its iovec array, which lives on the stack or the heap, so it is matched by pattern.
Lines submitHead(Iocb& iocb, int fd, bool read, jint count, const void* firstBase, int64_t writeveccount = 0,
                 unsigned unrequested = 0) {
    std::string f = dec(fd);
    // The call id is cut to its low 32 bits and printed without leading zeros: 0x100000002A shows
    // as "2A". The request is read here, so its call id must still be the one that was submitted.
    Lines lines = {">aio_multiIO3\n",
                   " aio_multiIO3: piocb = " + ptr(iocb.get()) + ", fd " + f + ", call id = " +
                       upperHex((uint32_t)iocb->callId) + " \n",
                   " aio_multiIO3: unrequested " + upperHex(unrequested) + " for fd " + f + " \n"};
    if (read) {
        lines.push_back(" aio_multiIO3: read for fd " + f + "\n");
        // The count is the request's own, and the base address is printed as lower-case digits
        // without "0x", unlike the %p values elsewhere.
        lines.push_back(" aio_multiIO3: readveccount = " + dec(count) + " preadvec->iov_base " +
                        lowerHex((uintptr_t)firstBase) + "  \n");
    } else {
        lines.push_back(" aio_multiIO3: writev for fd " + f + "\n");
        // The count printed here is the one stored in the channel, not the request's. A write of
        // one buffer on a fresh channel shows 0, which is why the parameter defaults to 0.
        lines.push_back(" aio_multiIO3: writev fd " + f + " pwritevec {addr} writeveccount " +
                        dec((int32_t)writeveccount) + " \n");
    }
    return lines;
}

Lines wouldBlockLines(int fd) {
    // Error 11 is EAGAIN: the descriptor had nothing to read or no room to write. What follows
    // these lines depends on whether the request may wait.
    return {", return(-1) for fd " + dec(fd) + " \n", ", errno = (11)\n"};
}

Lines harvestHead(const Port& port, int timeout, int ready) {
    // The ready count is the number of events epoll returned, not the number of completions. The
    // two differ when an event completes nothing, as with two channels told of one byte: rc = 2,
    // retval = 1.
    std::string e = dec(port->epollFd);
    return {">aio_getioev3\n", " aio_getioev: Entering wait on sys_epoll " + e + " timeout " + dec(timeout) + " \n",
            " aio_getioev: Return from wait on sys_epoll " + e + " with rc = " + dec(ready) + " \n"};
}

Lines eventLine(const Port& port, int fd, unsigned mask) {
    // The mask is the event's epoll bits in hexadecimal, so readable (1) and writable (4) together
    // show as 5, and readable with hang-up (10) as 11.
    return {" aio_getioev:  Event received for sys_epoll " + dec(port->epollFd) + " fd " + dec(fd) +
            ",events mask=" + upperHex(mask) + " \n"};
}

Lines line944(jlong chan) {
    // The channel's address is in upper-case digits without "0x" here, so ptr() would not match
    // this line. The 944 is fixed text.
    return {" aio_getioev: Line 944 pIOChan = " + upperHex((uintptr_t)handleToPtr(chan)) + "\n"};
}

Lines returningData(const IOCB* record) {
    // The value after "fd=" is the low 32 bits of the channel handle as a signed number, not the
    // descriptor. The fields come from the harvested record, so call this after the harvest and
    // before the record is reused. The two strings are joined into one line for the comparison.
    return {" aio_getioev: Returning data: fd=" + dec((int32_t)record->pIOChan) + ", call id=" +
                dec((int32_t)record->callId) + ", errorcode=" + dec((int32_t)record->errorCode) + ", ",
            "bytes=" + dec((int32_t)record->bytes) + " \n"};
}

Lines retval(int completions) {
    return {"<aio_getioev3, retval = " + dec(completions) + "\n"};
}

// A connected pair whose first end is known by a fixed descriptor number.
struct KnownSocket {
    // The pair gets whatever numbers are free, then the first end is moved to the wanted number.
    // This lets expected lines hold literal descriptor numbers.
    explicit KnownSocket(int number = kChannelFd) : fd(number) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // dup2 silently closes a descriptor that already has the target number. Checking first
        // turns a leak from an earlier case into a failure here instead of a confusing trace
        // later.
        EXPECT_EQ(fcntl(number, F_GETFD), -1) << "descriptor " << number << " is taken already";
        EXPECT_EQ(dup2(sv[0], number), number);
        // With the original number closed, the known number is the only one for this end. Closing
        // it then really ends the connection and drops its epoll registration; a leftover
        // duplicate would keep both alive.
        close(sv[0]);
        peer = sv[1];
    }
    ~KnownSocket() {
        // Cases declare the socket before the Port, so the Port is destroyed first and the
        // descriptor is still open while the port closes.
        closePeer();
        if (fd >= 0) {
            close(fd);
        }
    }
    void closePeer() {
        // Cases may close the peer themselves and the destructor calls this again. The -1 prevents
        // a second close, which could hit an unrelated descriptor that has been given the same
        // number since.
        if (peer >= 0) {
            close(peer);
            peer = -1;
        }
    }
    // Reads everything the known end sent.
    void drainPeer() {
        // Emptying the peer's receive queue makes room for the known end, which becomes writable
        // again after fillSendBuffer. Reading stops when nothing is left (recv gives -1) or at end
        // of stream (0), and the bound on i keeps a faulty run from looping forever.
        std::vector<char> chunk(65536);
        for (int i = 0; i < 100000 && recv(peer, chunk.data(), chunk.size(), MSG_DONTWAIT) > 0; i++) {
        }
    }
    // A case that closes the descriptor itself sets this to -1, and the destructor then leaves the
    // number alone.
    int fd;
    int peer = -1;
};

// A pipe whose read end is known by kChannelFd.
struct KnownPipe {
    KnownPipe() {
        int p[2];
        EXPECT_EQ(::pipe(p), 0);
        // As with KnownSocket, the number must be free, or dup2 would close whatever holds it.
        EXPECT_EQ(fcntl(kChannelFd, F_GETFD), -1);
        EXPECT_EQ(dup2(p[0], kChannelFd), kChannelFd);
        close(p[0]);
        writer = p[1];
    }
    ~KnownPipe() {
        closeWriter();
        close(fd);
    }
    // Closing the last writer is what makes the read end report a hang-up. The -1 makes the
    // destructor's repeat call harmless.
    void closeWriter() {
        if (writer >= 0) {
            close(writer);
            writer = -1;
        }
    }
    int fd = kChannelFd;
    int writer = -1;
};

// The library's state and its stream fp are global to the process, so each case has to hand them
// over clean: library shut down, stream closed, working directory restored. The FakeJvm and the
// mark are members and start fresh, as googletest builds a new fixture object for each case.
class TraceLog : public ::testing::Test {
protected:
    void SetUp() override {
        // The old directory is saved before the change so that TearDown can return to it. The
        // change itself matters because the library opens traceaio.txt relative to the current
        // directory.
        home_ = std::filesystem::current_path();
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/traceaio-case.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        // Whatever state the case left: initialise (anew or not) and shut down again.
        jvm.failFindThrowable = false;
        // The injected faults are lifted before the calls below; a fault still active would make
        // aio_init fail and leave the library uninitialised for the shutdown.
        jvm.failNewGlobalRef = false;
        jvm.failStringNumber = -1;
        jvm.failNewObject = false;
        jvm.clearPending();
        closeStream();
        // If the case left the library initialised, this call throws and changes nothing about
        // that; otherwise it initialises it. Either way the shutdown below meets an initialised
        // library and leaves it shut down for the next case.
        AIO(init)(env(), nullptr, 0, asClass(hostExceptionClass));
        jvm.clearPending();
        AIO(shutdown)(env(), nullptr);
        jvm.clearPending();
        closeStream();
        // The process leaves the scratch directory before it is deleted; otherwise the next SetUp
        // would ask for the path of a directory that is gone.
        std::filesystem::current_path(home_);
        std::filesystem::remove_all(dir_);
    }

    // The library never closes its stream; the cases do, so that descriptors stay few and known.
    static void closeStream() {
        // fp is the library's own variable. It is set to null after the close so that neither the
        // library nor a second call of this function, as in TearDown, uses a closed stream.
        if (fp != nullptr) {
            fclose(fp);
            fp = nullptr;
        }
    }
    JNIEnv* env() { return jvm.env(); }
    void init() {
        AIO(init)(env(), nullptr, 0, asClass(hostExceptionClass));
        // A fatal assertion in a helper leaves only the helper. The test body carries on, with the
        // failure recorded.
        ASSERT_FALSE(jvm.pending()) << "aio_init threw: " << jvm.last().message;
    }
    // Initialises and forgets the lines written so far.
    void initAndMark() {
        init();
        mark();
    }

    // The file is named through dir_, so this also works while a case has changed the working
    // directory. It is read through a second, independent stream, so it sees what has reached the
    // file, not what might still sit in a buffer. A file that does not exist reads as empty.
    std::string log() const {
        std::ifstream in(dir_ / "traceaio.txt", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The mark is a byte offset, which works because the log only grows during a case. If the file
    // became shorter, substr in sinceMark would throw.
    void mark() { mark_ = log().size(); }
    std::string sinceMark() const { return log().substr(mark_); }

    // Returns true when the request was queued for a later harvest, and false when it was settled
    // at once or refused with an exception. With waitAllowed 0 a transfer that would block returns
    // false instead of being queued. The request's buffers and call id must be set beforehand.
    jboolean submit(Iocb& iocb, jint count, bool read, jlong waitAllowed = 1, bool jit = false, bool force = false) {
        return AIO(multiIO3)(env(), nullptr, iocb.address(), 0, count, read ? 1 : 0, force ? 1 : 0, waitAllowed,
                             jit ? 1 : 0);
    }
    // Returns the number of records filled in, which can be fewer than were offered. A time-out of
    // 0 only polls, and -1 waits until something completes.
    jint harvest(std::vector<jlong> records, jlong port, jint timeout = kWait) {
        return AIO(getioev3)(env(), nullptr, jvm.newLongArray(records), (jint)records.size(), timeout, port);
    }

    FakeJvm jvm;
    std::filesystem::path home_;
    std::filesystem::path dir_;
    // While this is 0, sinceMark gives the whole log.
    size_t mark_ = 0;
};

// ---- Lifecycle -------------------------------------------------------------------------------

const Lines kInitLines = {">aio_init\n", " aio_init: Initialized the exception class\n",
                          " aio_init: Initialized the completion port!.\n", "<aio_init\n"};
// A refused aio_init writes no "<aio_init" line. The log adds "(system error = -99)" to the
// message, while the exception the test sees carries the bare text.
const Lines kAlreadyInitialized = {">aio_init\n", " aio_init: Library already initialized!(system error = -99)\n"};

TEST_F(TraceLog, FirstInitWritesItsFourLines) {
    init();
    expectTrace(log(), kInitLines);
}

TEST_F(TraceLog, SecondInitAppendsEntryAndExceptionLines) {
    init();
    AIO(init)(env(), nullptr, 0, asClass(hostExceptionClass));
    EXPECT_EQ(jvm.last().message, "Library already initialized!");
    expectTrace(log(), kInitLines + kAlreadyInitialized);
}

TEST_F(TraceLog, ShutdownAndInitAgainGoToTheSameFile) {
    init();
    // Shutdown leaves the stream open and the second init appends, so the three groups follow one
    // another in one file.
    AIO(shutdown)(env(), nullptr);
    init();
    expectTrace(log(), kInitLines + Lines{">aio_shutdown\n", "<aio_shutdown\n"} + kInitLines);
}

TEST_F(TraceLog, EarlierContentStaysAndNewLinesAreAppended) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // aio_init opens the file.
    std::ofstream(dir_ / "traceaio.txt") << "line of an earlier run\n";
    init();
    expectTrace(log(), Lines{"line of an earlier run\n"} + kInitLines);
}

// Every aio_init opens the file anew, in the directory current at that moment.
TEST_F(TraceLog, EveryInitOpensTheFileOfTheCurrentDirectory) {
    init();
    std::filesystem::path second = dir_ / "second";
    std::filesystem::create_directory(second);
    std::filesystem::current_path(second);
    // The library is still initialised, so this call throws, yet it has already switched the trace
    // to the new directory. Its entry line, its exception line and the shutdown's lines all land
    // in the second file, and the first keeps just the lines of the first init.
    AIO(init)(env(), nullptr, 0, asClass(hostExceptionClass));
    jvm.clearPending();
    AIO(shutdown)(env(), nullptr);
    std::filesystem::current_path(dir_);

    expectTrace(log(), kInitLines);
    std::ifstream in(second / "traceaio.txt", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    expectTrace(text.str(), kAlreadyInitialized + Lines{">aio_shutdown\n", "<aio_shutdown\n"});
}

// Descriptors of this process open on path.
int descriptorsOn(const std::filesystem::path& path) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // The links under /proc/self/fd hold absolute, resolved paths, so the caller has to pass a
        // canonical path for the comparison to work. A descriptor can vanish between listing and
        // reading; the error_code overload then gives an empty path, which counts as no match,
        // instead of throwing.
        if (std::filesystem::read_symlink(entry.path(), error) == path) {
            count++;
        }
    }
    return count;
}

// Each aio_init opens the log anew and closes the stream an earlier one opened.
TEST_F(TraceLog, InitShutdownCyclesKeepOneStreamOpen) {
    constexpr int kCycles = 50;
    Lines expected;
    for (int i = 0; i < kCycles; i++) {
        init();
        AIO(shutdown)(env(), nullptr);
        expected = expected + kInitLines + Lines{">aio_shutdown\n", "<aio_shutdown\n"};
    }
    // The count is 1 and not 0 because the last shutdown does not close the stream. If each init
    // left its predecessor open, 50 cycles would give 50.
    EXPECT_EQ(descriptorsOn(std::filesystem::canonical(dir_ / "traceaio.txt")), 1);
    expectTrace(log(), expected);
}

TEST_F(TraceLog, ShutdownWhenNotInitialisedWritesThePlainThrowableLines) {
    init();
    AIO(shutdown)(env(), nullptr);
    // Going through init and shutdown first is what makes this case observable: the stream is
    // open, while the library counts as not initialised.
    mark();
    AIO(shutdown)(env(), nullptr);
    EXPECT_EQ(jvm.last().className, "java/lang/Throwable");
    expectTrace(sinceMark(), {">aio_shutdown\n", " aio_shutdown: Library not initialized(system error = -99)\n",
                              " raiseException: Exception before initialization"});
}

TEST_F(TraceLog, ErrorStringWritesItsLength) {
    initAndMark();
    jbyteArray buffer = jvm.newByteArray(256, 0);
    jint length = AIO(getErrorString)(env(), nullptr, EAGAIN, buffer);
    EXPECT_EQ(length, (jint)strlen(strerror(EAGAIN)));
    // This operation writes one line and has no entry or exit line, which is why RaiseLines can
    // use it as an end marker.
    expectTrace(sinceMark(), {"getErrorString msgLen = " + dec(length) + "\n"});
}

// ---- A failed initialisation, then aio_newCompletionPort -------------------------------------

struct FailedInitCase {
    const char* name;
    // Null selects the case in which epoll_create fails; the test then passes the ordinary host
    // class under a descriptor limit.
    FakeClass* hostClass;
    void (*fault)(FakeJvm&);
    Lines initLines;
    // Once the host's class is recorded, raiseException throws it and writes nothing more.
    bool classRecorded;
};

// Leaves `spare` descriptors to open, so that the next epoll_create fails with EMFILE.
struct DescriptorLimit {
    explicit DescriptorLimit(int spare) {
        getrlimit(RLIMIT_NOFILE, &saved);
        // open returns the lowest free number, and that shows where the next descriptor will go.
        // It is closed again at once, so the number is free for the code under test.
        int lowest = open("/dev/null", O_RDONLY);
        close(lowest);
        struct rlimit tight = saved;
        // The limit is one above the highest number that may be handed out. With 5 as the lowest
        // free number, spare 1 sets the limit to 6: one open gets 5 and the next fails.
        // Descriptors that are already open above the limit stay usable.
        tight.rlim_cur = (rlim_t)(lowest + spare);
        EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved); }
    // Only the soft limit was lowered and the hard limit kept, so an unprivileged process may set
    // the old value again.
    struct rlimit saved;
};

class FailedInit : public TraceLog, public ::testing::WithParamInterface<FailedInitCase> {};

TEST_P(FailedInit, PortCreationWritesEntryExceptionAndExitLines) {
    const FailedInitCase& c = GetParam();
    // The fault is set before aio_init and stays active for the port creation below, so a missing
    // Throwable shows up in the lines of both calls.
    if (c.fault != nullptr) {
        c.fault(jvm);
    }
    if (c.hostClass == nullptr) {
        // The limit ends with this block. The later port creation is therefore refused because the
        // library is not initialised, not because descriptors are short.
        DescriptorLimit limit(1);  // the one for fopen
        AIO(init)(env(), nullptr, 0, asClass(hostExceptionClass));
    } else {
        AIO(init)(env(), nullptr, 0, asClass(*c.hostClass));
    }
    jvm.clearPending();
    jlong port = AIO(newCompletionPort)(env(), nullptr);
    EXPECT_EQ(port, 0);
    // Without java.lang.Throwable only the lookup's own error is pending.
    EXPECT_EQ(jvm.last().message, jvm.failFindThrowable ? "java/lang/Throwable" : "Library not initialized");

    // This local list hides the function of the same name, whose lines describe a successful
    // creation.
    Lines portLines = {">aio_newCompletionPort\n",
                       " aio_newCompletionPort: Library not initialized(system error = -99)\n"};
    if (!c.classRecorded) {
        portLines.push_back(" raiseException: Exception before initialization");
        if (jvm.failFindThrowable) {
            // Neither raiseException text ends its line, so this one and the exit line continue
            // the line before. expectTrace joins the writes and so compares them as one line.
            portLines.push_back("-- Cannot find java.lang.Throwable --");
        }
    }
    portLines.push_back("<aio_newCompletionPort\n");
    expectTrace(log(), c.initLines + portLines);
}

INSTANTIATE_TEST_SUITE_P(
    Trace, FailedInit,
    ::testing::Values(
        FailedInitCase{"NotThrowable", &notThrowableClass, nullptr, {">aio_init\n"}, false},
        FailedInitCase{"ConstructorMissing", &ctorlessThrowableClass, nullptr, {">aio_init\n"}, false},
        FailedInitCase{"NoGlobalReference", &hostExceptionClass, [](FakeJvm& j) { j.failNewGlobalRef = true; },
                       {">aio_init\n", " aio_init: -- ran out of system memory --"}, false},
        FailedInitCase{"ThrowableNotFound", &hostExceptionClass, [](FakeJvm& j) { j.failFindThrowable = true; },
                       {">aio_init\n", " aio_init: -- Cannot find java.lang.Throwable --"}, false},
        FailedInitCase{"EpollUnavailable", nullptr, nullptr,
                       {">aio_init\n", " aio_init: Initialized the exception class\n",
                        " aio_init: Problem creating epoll file descriptor(system error = 24)\n"},
                       true}),
    [](const ::testing::TestParamInfo<FailedInitCase>& info) { return std::string(info.param.name); });

// ---- raiseException ----------------------------------------------------------------------------

struct RaiseCase {
    const char* name;
    bool hostClass;  // thrown as the host's class (initialised) or as a plain Throwable
    // Applied after the preparing calls and just before the call that raises, so that only
    // raiseException meets it.
    void (*fault)(FakeJvm&);
    Lines lines;  // what raiseException writes after its first line
};

class RaiseLines : public TraceLog, public ::testing::WithParamInterface<RaiseCase> {};

// A second aio_init (host class) or a second aio_shutdown (plain Throwable) raises; then
// aio_getErrorString writes one line, which shows where raiseException's last text ended.
TEST_P(RaiseLines, WritesTheFirstLineThenTheLinesOfItsPath) {
    const RaiseCase& c = GetParam();
    init();
    Lines expected;
    if (c.hostClass) {
        // The mark comes before the fault and the raising call, leaving the first init's lines
        // out. In the other branch the shutdown that makes the library uninitialised has to come
        // before the mark for the same reason.
        mark();
        c.fault(jvm);
        AIO(init)(env(), nullptr, 0, asClass(hostExceptionClass));
        expected = kAlreadyInitialized;
    } else {
        AIO(shutdown)(env(), nullptr);
        mark();
        c.fault(jvm);
        AIO(shutdown)(env(), nullptr);
        expected = {">aio_shutdown\n", " aio_shutdown: Library not initialized(system error = -99)\n"};
    }
    // The exception is dropped so that the marker call below starts with none pending. That call
    // works in both branches, including the one where the library is shut down.
    jvm.clearPending();
    jint length = AIO(getErrorString)(env(), nullptr, EAGAIN, jvm.newByteArray(256, 0));
    expectTrace(sinceMark(), expected + c.lines + Lines{"getErrorString msgLen = " + dec(length) + "\n"});
}

// raiseException makes two strings, counted from 0: failing number 0 stops it at the message,
// number 1 at the platform message. A throw that succeeds adds no line, hence the empty list for
// HostClass. PlainThrowRefused is two writes on one line, because the first has no line end.
INSTANTIATE_TEST_SUITE_P(
    Trace, RaiseLines,
    ::testing::Values(
        RaiseCase{"HostClass", true, [](FakeJvm&) {}, {}},
        RaiseCase{"MessageStringFails", true, [](FakeJvm& j) { j.failStringNumber = 0; },
                  {" raiseException: Unable to create message string\n"}},
        RaiseCase{"PlatformStringFails", true, [](FakeJvm& j) { j.failStringNumber = 1; },
                  {" raiseException: Unable to create platform message string\n"}},
        RaiseCase{"ExceptionObjectFails", true, [](FakeJvm& j) { j.failNewObject = true; },
                  {" raiseException: Unable to create instance of exception class\n"}},
        RaiseCase{"ThrowRefused", true, [](FakeJvm& j) { j.throwResult = -1; },
                  {" raiseException: Problem throwing user exception (rc=-1)\n"}},
        RaiseCase{"PlainThrowable", false, [](FakeJvm&) {}, {" raiseException: Exception before initialization"}},
        RaiseCase{"PlainThrowRefused", false, [](FakeJvm& j) { j.throwResult = -1; },
                  {" raiseException: Exception before initialization",
                   " raiseException: Problem throwing throwable exception (rc=-1)\n"}},
        RaiseCase{"PlainThrowableNotFound", false, [](FakeJvm& j) { j.failFindThrowable = true; },
                  {" raiseException: Exception before initialization", "-- Cannot find java.lang.Throwable --"}}),
    [](const ::testing::TestParamInfo<RaiseCase>& info) { return std::string(info.param.name); });

// ---- Ports and channels ------------------------------------------------------------------------

TEST_F(TraceLog, PortCreateAndClose) {
    initAndMark();
    Lines expected;
    {
        // The inner scope destroys the Port, which writes the close lines before the log is
        // compared. The creation lines are built inside it, while the descriptor number can still
        // be read.
        Port port(env());
        ASSERT_NE(port.handle, 0);
        expected = portLines(port);
    }
    expectTrace(sinceMark(), expected + Lines{">aio_closeport\n", "<aio_closeport\n"});
}

TEST_F(TraceLog, PrepareAndDispose) {
    initAndMark();
    KnownSocket socket;
    Port port(env());
    jlong chan = port.channel(socket.fd);
    ASSERT_NE(chan, 0);
    // A port refuses to close while a channel is attached, so cases dispose their channels before
    // the Port goes out of scope.
    AIO(dispose)(env(), nullptr, chan);
    EXPECT_FALSE(jvm.pending());
    expectTrace(sinceMark(), portLines(port) + prepareLines(port, chan, socket.fd) + disposeLines(port, socket.fd));
}

TEST_F(TraceLog, PrepareWithoutPortWritesNoEpollLines) {
    initAndMark();
    // Handle 0 stands for no port. A channel record is still allocated and then given back within
    // the call, so its address appears in the log but cannot be known here. The descriptor number
    // is not even open.
    jlong chan = AIO(prepare2)(env(), nullptr, kChannelFd, 0);
    EXPECT_EQ(chan, 0);
    expectTrace(sinceMark(), {">aio_prepare2\n", ">getEpollEvent\n", "<getEpollEvent: iochan={addr}\n",
                              " aio_prepare2: Unable to obtain epollType structure!(system error = -99)\n"});
}

struct BadDisposeCase {
    const char* name;
    // Either disposes the channel beforehand or overwrites the marker in its record.
    void (*spoil)(JNIEnv*, jlong chan);
    const char* message;
};

class BadDispose : public TraceLog, public ::testing::WithParamInterface<BadDisposeCase> {};

TEST_P(BadDispose, WritesEntryAndExceptionLinesOnly) {
    initAndMark();
    KnownSocket socket;
    Port port(env());
    jlong chan = port.channel(socket.fd);
    GetParam().spoil(env(), chan);
    // Marked after the damage, because in the DoubleDispose case the first, successful dispose
    // writes lines of its own.
    mark();
    AIO(dispose)(env(), nullptr, chan);
    EXPECT_EQ(jvm.last().message, GetParam().message);
    jvm.clearPending();
    expectTrace(sinceMark(), {">aio_dispose\n", std::string(" aio_dispose: ") + GetParam().message +
                                                    "(system error = -99)\n"});
    // With the overwritten marker the channel was refused and is still attached. Its marker is
    // repaired and it is disposed properly, or the Port could not close. After a double dispose
    // nothing is left to do.
    if (channelOf(chan)->magic != CHANNEL_DISPOSED) {
        channelOf(chan)->magic = CHANNEL_LIVE;
        AIO(dispose)(env(), nullptr, chan);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Trace, BadDispose,
    ::testing::Values(BadDisposeCase{"DoubleDispose", [](JNIEnv* e, jlong c) { AIO(dispose)(e, nullptr, c); },
                                     "Double Dispose"},
                      BadDisposeCase{"NukedMemory", [](JNIEnv*, jlong c) { channelOf(c)->magic = 0x12345678u; },
                                     "Nuked Memory!!!"}),
    [](const ::testing::TestParamInfo<BadDisposeCase>& info) { return std::string(info.param.name); });

// ---- Immediate transfers -----------------------------------------------------------------------

enum class Peer { Writes100, Closes, Resets, Nothing };

// Makes the known end readable, at end of stream, reset, or leaves it idle.
void actAsPeer(KnownSocket& socket, Peer peer) {
    switch (peer) {
        case Peer::Writes100: {
            std::vector<unsigned char> data = pattern(100);
            writeAll(socket.peer, data.data(), data.size());
            break;
        }
        case Peer::Closes:
            // With nothing unread on the peer's side, the known end sees an orderly end of stream:
            // a read returns 0.
            socket.closePeer();
            break;
        case Peer::Resets:
            // Closing a socket with unread data makes its peer's next read fail with ECONNRESET.
            ASSERT_EQ(write(socket.fd, "u", 1), 1);
            socket.closePeer();
            break;
        case Peer::Nothing:
            // An idle socket has nothing to read but room to send, so a read would block while a
            // write goes through at once.
            break;
    }
}

struct ImmediateCase {
    const char* name;
    bool read;
    Peer peer;
    // With 0 a transfer that would block is answered at once instead of being queued.
    jlong waitAllowed;
    Lines tail;  // the lines from the transfer's result on
    int64_t errorCode;
    int64_t bytes;
};

class ImmediateTransfer : public TraceLog, public ::testing::WithParamInterface<ImmediateCase> {};

TEST_P(ImmediateTransfer, WritesAttemptResultAndExit) {
    const ImmediateCase& c = GetParam();
    initAndMark();
    KnownSocket socket;
    Port port(env());
    jlong chan = port.channel(socket.fd);
    actAsPeer(socket, c.peer);
    // A read gets a zeroed buffer of 100 bytes, a write gets 100 bytes of test data.
    std::vector<unsigned char> buffer = c.read ? std::vector<unsigned char>(100) : pattern(100);
    Iocb iocb;
    iocb->pIOChan = chan;
    iocb->callId = 0x1234567890ABCDEFLL;  // the line shows the low 32 bits
    iocb.setBuffer(0, buffer.data(), buffer.size());
    // Marked after the channel is prepared and the peer has acted, so that only the submission's
    // lines are compared.
    mark();
    EXPECT_FALSE(submit(iocb, 1, c.read, c.waitAllowed));
    EXPECT_EQ(iocb->errorCode, c.errorCode);
    EXPECT_EQ(iocb->bytes, c.bytes);
    expectTrace(sinceMark(), submitHead(iocb, socket.fd, c.read, 1, buffer.data()) + c.tail);
    AIO(dispose)(env(), nullptr, chan);
}

// End of stream is reported as error 107 (ENOTCONN) with 0 bytes, since a plain 0 would look like
// success. A read that may not wait logs errno 11 but returns error 0 and 0 bytes. The "O byte"
// text begins with the letter O, not a zero.
INSTANTIATE_TEST_SUITE_P(
    Trace, ImmediateTransfer,
    ::testing::Values(
        ImmediateCase{"ReadOf100Bytes", true, Peer::Writes100, 1,
                      {", return(100) for fd 57 \n", "<aio_multiIO3\n"}, 0, 100},
        ImmediateCase{"ReadAtEndOfStream", true, Peer::Closes, 1,
                      {", return(0) for fd 57 \n", "O byte read/write on fd 57 \n", "<aio_multiIO3\n"}, 107, 0},
        ImmediateCase{"ReadThatMayNotWait", true, Peer::Nothing, 0,
                      {", return(-1) for fd 57 \n", ", errno = (11)\n", "<aio_multiIO3\n"}, 0, 0},
        ImmediateCase{"ReadOnResetConnection", true, Peer::Resets, 1,
                      {", return(-1) for fd 57 \n", ", errno = (104)\n", "<aio_multiIO3\n"}, 104, 0},
        ImmediateCase{"WriteOf100Bytes", false, Peer::Nothing, 1,
                      {", return(100) for fd 57 \n", "<aio_multiIO3\n"}, 0, 100}),
    [](const ::testing::TestParamInfo<ImmediateCase>& info) { return std::string(info.param.name); });

// ---- Batched transfers -------------------------------------------------------------------------

struct BatchCase {
    const char* name;
    bool read;
    // The cases use more than 1024 because readv and writev on Linux take at most 1024 buffers per
    // call; 1025 is the smallest count that needs a second batch.
    int buffers;        // of one byte each
    int leadingEmpty;   // of those, how many at the start have length zero
    int peerBytes;      // written by the peer before a read
    Lines batchLines;   // what batchIO writes
    Lines tail;
};

class BatchedTransfer : public TraceLog, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(BatchedTransfer, WritesTheLinesOfEveryBatch) {
    const BatchCase& c = GetParam();
    initAndMark();
    KnownSocket socket;
    Port port(env());
    jlong chan = port.channel(socket.fd);
    if (c.peerBytes > 0) {
        std::vector<unsigned char> data = pattern((size_t)c.peerBytes);
        writeAll(socket.peer, data.data(), data.size());
    }
    // One byte per buffer makes byte counts and buffer counts equal, so the batch lines can be
    // checked by simple arithmetic.
    std::vector<unsigned char> bytes((size_t)c.buffers, 'w');
    Iocb iocb((size_t)c.buffers);
    iocb->pIOChan = chan;
    iocb->callId = 9;
    for (int k = 0; k < c.buffers; k++) {
        // An empty buffer still has a valid address, and the first one is what the readveccount
        // line prints, even when batchIO later skips it.
        iocb.setBuffer((size_t)k, &bytes[(size_t)k], k < c.leadingEmpty ? 0 : 1);
    }
    mark();
    // Waiting is not allowed, so a read that finds nothing returns instead of being queued, and
    // the lines end with the exit line in each case.
    EXPECT_FALSE(submit(iocb, c.buffers, c.read, 0));
    expectTrace(sinceMark(), submitHead(iocb, socket.fd, c.read, c.buffers, bytes.data()) + c.batchLines + c.tail);
    AIO(dispose)(env(), nullptr, chan);
}

// With 10 empty buffers in front, 1030 - 10 = 1020 remain and fit one batch starting at index 10.
// With only 500 bytes available the first batch of 1024 comes back short and no second one is
// tried. When the first batch fails, the total is its -1.
INSTANTIATE_TEST_SUITE_P(
    Trace, BatchedTransfer,
    ::testing::Values(
        BatchCase{"ReadInTwoBatches", true, 1025, 0, 1025,
                  {" batchIO: fd=57: starting at index 0\n", " batchIO: fd=57: batchsize=1024, rc=1024 bytes\n",
                   " batchIO: fd=57: batchsize=1, rc=1 bytes\n", " batchIO: fd=57: total bytes=1025\n"},
                  {", return(1025) for fd 57 \n", "<aio_multiIO3\n"}},
        BatchCase{"ReadAfterLeadingEmptyBuffers", true, 1030, 10, 1020,
                  {" batchIO: fd=57: starting at index 10\n", " batchIO: fd=57: batchsize=1020, rc=1020 bytes\n",
                   " batchIO: fd=57: total bytes=1020\n"},
                  {", return(1020) for fd 57 \n", "<aio_multiIO3\n"}},
        BatchCase{"ShortFirstBatch", true, 1025, 0, 500,
                  {" batchIO: fd=57: starting at index 0\n", " batchIO: fd=57: batchsize=1024, rc=500 bytes\n",
                   " batchIO: fd=57: total bytes=500\n"},
                  {", return(500) for fd 57 \n", "<aio_multiIO3\n"}},
        BatchCase{"ReadThatWouldBlock", true, 1025, 0, 0,
                  {" batchIO: fd=57: starting at index 0\n", " batchIO: fd=57: batchsize=1024, rc=-1 bytes\n",
                   " batchIO: fd=57: total bytes=-1\n"},
                  {", return(-1) for fd 57 \n", ", errno = (11)\n", "<aio_multiIO3\n"}},
        BatchCase{"AllBuffersEmpty", true, 1025, 1025, 0, {" batchIO: fd=57: all buffers are length zero\n"},
                  {", return(0) for fd 57 \n", "O byte read/write on fd 57 \n", "<aio_multiIO3\n"}},
        BatchCase{"WriteInTwoBatches", false, 1025, 0, 0,
                  {" batchIO: fd=57: starting at index 0\n", " batchIO: fd=57: batchsize=1024, rc=1024 bytes\n",
                   " batchIO: fd=57: batchsize=1, rc=1 bytes\n", " batchIO: fd=57: total bytes=1025\n"},
                  {", return(1025) for fd 57 \n", "<aio_multiIO3\n"}}),
    [](const ::testing::TestParamInfo<BatchCase>& info) { return std::string(info.param.name); });

// ---- Queued reads completed by harvesting --------------------------------------------------------

struct HarvestCase {
    const char* name;
    // The request is submitted for a just-in-time buffer: the data goes to the buffer of the
    // harvested record instead of the request's own.
    bool jit;
    Peer peer;
    unsigned mask;
    // The line or lines between the readv line and the freeing of the array; empty at end of
    // stream, which writes neither the success nor the failure text.
    Lines outcome;
    int64_t errorCode;
    int64_t bytes;
};

class HarvestedRead : public TraceLog, public ::testing::WithParamInterface<HarvestCase> {};

TEST_P(HarvestedRead, QueuesThenCompletesWithItsLines) {
    const HarvestCase& c = GetParam();
    initAndMark();
    KnownSocket socket;
    Port port(env());
    jlong chan = port.channel(socket.fd);
    // Two separate buffers show which one was used: the request carries the first and the harvest
    // record offers the second.
    std::vector<unsigned char> buffer(100), spare(100);
    Iocb request;
    request->pIOChan = chan;
    request->callId = 0x100000002ALL;
    request.setBuffer(0, buffer.data(), buffer.size());
    mark();
    ASSERT_TRUE(submit(request, 1, true, 1, c.jit));
    // The address of the queued array is taken now because the harvest frees the array, and the
    // log names it both when queuing and when freeing.
    struct iovec* queued = channelOf(chan)->preadvec;
    Lines expected = submitHead(request, socket.fd, true, 1, buffer.data()) + wouldBlockLines(socket.fd);
    if (c.jit) {
        expected.push_back(" aio_multiIO3: useJITBuffer true count = 1 \n");
    }
    // The event mask 80000001 is EPOLLET with EPOLLIN: edge-triggered, reads only. The line
    // appears because this request is the first to register the channel.
    expected = expected + Lines{"aio_multiIO3:  Requesting async read on fd 57 preadvec = " + ptr(queued) + "\n",
                                " aio_multiIO3: setting up epoll for events: 80000001 \n", "<aio_multiIO3\n"};

    // The peer acts only after the read is queued. Data or a close that came earlier would settle
    // the submission at once and leave nothing to harvest.
    actAsPeer(socket, c.peer);
    Iocb record;
    record.setBuffer(0, spare.data(), spare.size());
    ASSERT_EQ(harvest({record.address()}, port.handle), 1);
    EXPECT_EQ(record->errorCode, c.errorCode);
    EXPECT_EQ(record->bytes, c.bytes);
    // The flag is set only if data really went into the record's buffer, so it stays 0 for a
    // just-in-time read that met end of stream.
    EXPECT_EQ(record->jitBufferUsed, c.jit && c.bytes > 0 ? 1 : 0);
    const void* base = c.jit ? spare.data() : buffer.data();
    expected = expected + harvestHead(port, kWait, 1) + eventLine(port, socket.fd, c.mask) +
               Lines{" doRead == TRUE && doWrite == FALSE\n"} + line944(chan) +
               Lines{" aio_getioev: readv fd 57 iov_base " + ptr(base) + " readveccount 1 \n"} + c.outcome +
               Lines{"aio_getioev:  freeing preadvec = " + ptr(queued) + " for fd 57\n"} +
               returningData(record.get()) + retval(1);
    // The completion names the handle and the low 32 bits of the call id in its line.
    EXPECT_EQ(record->pIOChan, chan);
    EXPECT_EQ(record->callId, 0x100000002ALL);
    // Disposing a registered channel writes the same lines as any other dispose.
    AIO(dispose)(env(), nullptr, chan);
    expectTrace(sinceMark(), expected + disposeLines(port, socket.fd));
}

// The masks add up from EPOLLIN (1), EPOLLERR (8) and EPOLLHUP (10 hexadecimal): a closed peer
// gives 0x11, a reset one 0x19. Because the readable bit is set, both run the readv and learn the
// result from it.
INSTANTIATE_TEST_SUITE_P(
    Trace, HarvestedRead,
    ::testing::Values(
        HarvestCase{"Data", false, Peer::Writes100, 0x1, {" aio_getioev: successful IO operation for fd 57\n"}, 0, 100},
        HarvestCase{"EndOfStream", false, Peer::Closes, 0x11, {}, 107, 0},
        HarvestCase{"ResetConnection", false, Peer::Resets, 0x19, {" aio_getioev: dequeued a failed IO operation\n"},
                    104, 0},
        HarvestCase{"JustInTimeData", true, Peer::Writes100, 0x1,
                    {" aio_getioev: successful IO operation for fd 57\n"}, 0, 100},
        HarvestCase{"JustInTimeEndOfStream", true, Peer::Closes, 0x11, {}, 107, 0}),
    [](const ::testing::TestParamInfo<HarvestCase>& info) { return std::string(info.param.name); });

TEST_F(TraceLog, HarvestedBatchedReadWritesBatchLinesInsideTheHarvest) {
    initAndMark();
    KnownSocket socket;
    Port port(env());
    jlong chan = port.channel(socket.fd);
    const int count = 1025;
    std::vector<unsigned char> bytes(count);
    Iocb request(count);
    request->pIOChan = chan;
    request->callId = 3;
    for (int k = 0; k < count; k++) {
        request.setBuffer((size_t)k, &bytes[(size_t)k], 1);
    }
    ASSERT_TRUE(submit(request, count, true));
    // Taken before the harvest, which frees this array of 1025 entries.
    struct iovec* queued = channelOf(chan)->preadvec;
    std::vector<unsigned char> data = pattern(count);
    writeAll(socket.peer, data.data(), data.size());
    // One record with no buffer of its own is enough: without just-in-time buffers the bytes go to
    // the buffers of the queued request.
    Iocb record;
    mark();
    ASSERT_EQ(harvest({record.address()}, port.handle), 1);
    EXPECT_EQ(record->bytes, count);
    expectTrace(sinceMark(),
                harvestHead(port, kWait, 1) + eventLine(port, socket.fd, 0x1) +
                    Lines{" doRead == TRUE && doWrite == FALSE\n"} + line944(chan) +
                    Lines{" aio_getioev: readv fd 57 iov_base " + ptr(bytes.data()) + " readveccount 1025 \n",
                          " batchIO: fd=57: starting at index 0\n", " batchIO: fd=57: batchsize=1024, rc=1024 bytes\n",
                          " batchIO: fd=57: batchsize=1, rc=1 bytes\n", " batchIO: fd=57: total bytes=1025\n",
                          " aio_getioev: successful IO operation for fd 57\n",
                          "aio_getioev:  freeing preadvec = " + ptr(queued) + " for fd 57\n"} +
                    returningData(record.get()) + retval(1));
    AIO(dispose)(env(), nullptr, chan);
}

// Two channels on one socket: both are told of the same byte; the first to run takes it and
// the second finds nothing and stays queued.
TEST_F(TraceLog, ReadThatWouldBlockAgainWritesTryAgainAndNoCompletion) {
    initAndMark();
    KnownSocket socket;
    // epoll tells registrations apart by descriptor number as well as by open file, so a second
    // number lets the same socket be watched by two channels.
    ASSERT_EQ(dup2(socket.fd, kSecondFd), kSecondFd);
    Port port(env());
    jlong chans[2] = {port.channel(kChannelFd), port.channel(kSecondFd)};
    std::vector<unsigned char> buffers[2] = {std::vector<unsigned char>(8), std::vector<unsigned char>(8)};
    struct iovec* queued[2];
    for (int i = 0; i < 2; i++) {
        // The request goes out of scope while its read is still queued. The harvest later fills in
        // other records, so the channel itself has to hold what the completion needs.
        Iocb request;
        request->pIOChan = chans[i];
        request->callId = 100 + i;
        request.setBuffer(0, buffers[i].data(), buffers[i].size());
        ASSERT_TRUE(submit(request, 1, true));
        queued[i] = channelOf(chans[i])->preadvec;
    }
    ASSERT_EQ(write(socket.peer, "b", 1), 1);
    Iocb records[2];
    mark();
    ASSERT_EQ(harvest({records[0].address(), records[1].address()}, port.handle), 1);
    // Which channel epoll reports first is not fixed, so the order is read off the completed
    // record and the expected lines are built from it.
    int first = records[0]->pIOChan == chans[0] ? 0 : 1;
    int second = 1 - first;
    ASSERT_EQ(records[0]->pIOChan, chans[first]);
    int fds[2] = {kChannelFd, kSecondFd};
    auto readvLine = [&](int i) {
        return Lines{" doRead == TRUE && doWrite == FALSE\n"} + line944(chans[i]) +
               Lines{" aio_getioev: readv fd " + dec(fds[i]) + " iov_base " + ptr(buffers[i].data()) +
                     " readveccount 1 \n"};
    };
    expectTrace(sinceMark(), harvestHead(port, kWait, 2) + eventLine(port, fds[first], 0x1) + readvLine(first) +
                                 Lines{" aio_getioev: successful IO operation for fd " + dec(fds[first]) + "\n",
                                       "aio_getioev:  freeing preadvec = " + ptr(queued[first]) + " for fd " +
                                           dec(fds[first]) + "\n"} +
                                 returningData(records[0].get()) + eventLine(port, fds[second], 0x1) +
                                 readvLine(second) + Lines{" aio_getioev: try again! || 0 byte read/write\n"} +
                                 retval(1));
    // The loser's read is still queued and must survive the harvest untouched, which is why no
    // freeing line appears for it.
    EXPECT_EQ(channelOf(chans[second])->readPending, 1);
    for (jlong chan : chans) {
        AIO(dispose)(env(), nullptr, chan);
    }
    // Closed after the dispose calls, because a dispose has to remove its descriptor from the
    // epoll set and needs it open.
    close(kSecondFd);
}

// ---- Writes, and a read and a write queued together ------------------------------------------------

TEST_F(TraceLog, ReadAndWriteQueuedTogether) {
    initAndMark();
    KnownSocket socket;
    Port port(env());
    jlong chan = port.channel(socket.fd);
    std::vector<unsigned char> in(16), out = pattern(10);
    Iocb readRequest, writeRequest;
    readRequest->pIOChan = writeRequest->pIOChan = chan;
    readRequest->callId = 1;
    writeRequest->callId = 2;
    readRequest.setBuffer(0, in.data(), in.size());
    writeRequest.setBuffer(0, out.data(), out.size());
    ASSERT_TRUE(submit(readRequest, 1, true));
    // The send buffer is filled so that the write below cannot go through and has to be queued
    // beside the read.
    fillSendBuffer(socket.fd);
    mark();
    ASSERT_TRUE(submit(writeRequest, 1, false));
    // The write's line shows the channel's count before the request is stored.
    expectTrace(sinceMark(), submitHead(writeRequest, socket.fd, false, 1, nullptr, 0) + wouldBlockLines(socket.fd) +
                                 Lines{"aio_multiIO3:  Requesting async write on fd 57 \n", "<aio_multiIO3\n"});
    // Both addresses are kept now, as each array is freed when its operation completes.
    struct iovec* queuedRead = channelOf(chan)->preadvec;
    struct iovec* queuedWrite = channelOf(chan)->pwritevec;

    // One event with both readinesses completes the read only.
    socket.drainPeer();
    // Draining made the known end writable and this byte makes it readable, so the next harvest
    // sees one event with mask 0x5 (1 for readable, 4 for writable).
    ASSERT_EQ(write(socket.peer, "r", 1), 1);
    Iocb record;
    mark();
    ASSERT_EQ(harvest({record.address()}, port.handle), 1);
    EXPECT_EQ(record->callId, 1);
    expectTrace(sinceMark(), harvestHead(port, kWait, 1) + eventLine(port, socket.fd, 0x5) +
                                 Lines{" doRead == TRUE && doWrite == TRUE\n",
                                       " aio_getioev: Stored 2nd event for fd 57 \n"} +
                                 line944(chan) +
                                 Lines{" aio_getioev: readv fd 57 iov_base " + ptr(in.data()) + " readveccount 1 \n",
                                       " aio_getioev: successful IO operation for fd 57\n",
                                       "aio_getioev:  freeing preadvec = " + ptr(queuedRead) + " for fd 57\n"} +
                                 returningData(record.get()) + retval(1));

    // The re-armed write readiness completes the write, whose array is freed without a line.
    mark();
    // Nothing happened on the socket in between. The event comes from the write readiness stored
    // by the previous harvest, now with mask 0x4 alone.
    ASSERT_EQ(harvest({record.address()}, port.handle), 1);
    EXPECT_EQ(record->callId, 2);
    EXPECT_EQ(record->bytes, 10);
    expectTrace(sinceMark(), harvestHead(port, kWait, 1) + eventLine(port, socket.fd, 0x4) +
                                 Lines{" doRead == FALSE && doWrite == TRUE\n"} + line944(chan) +
                                 Lines{" aio_getioev: writev fd 57 pwritevec " + ptr(queuedWrite) +
                                           " writeveccount 1 \n",
                                       " aio_getioev: successful IO operation for fd 57\n"} +
                                 returningData(record.get()) + retval(1));

    // A read on a registration that still wants writes: the mask is reset to reads.
    // The channel is registered already: no epoll set-up line.
    socket.drainPeer();
    // Only the call id changes; the request keeps its channel and buffer and is submitted again.
    readRequest->callId = 3;
    mark();
    ASSERT_TRUE(submit(readRequest, 1, true));
    queuedRead = channelOf(chan)->preadvec;
    expectTrace(sinceMark(), submitHead(readRequest, socket.fd, true, 1, in.data()) + wouldBlockLines(socket.fd) +
                                 Lines{"aio_multiIO3:  Requesting async read on fd 57 preadvec = " + ptr(queuedRead) +
                                           "\n",
                                       "<aio_multiIO3\n"});
    ASSERT_EQ(write(socket.peer, "s", 1), 1);
    mark();
    ASSERT_EQ(harvest({record.address()}, port.handle), 1);
    // The mask is 0x5 because the registration still includes writes and the socket is writable.
    // With no write queued doWrite is FALSE, and the library goes back to watching reads only.
    expectTrace(sinceMark(), harvestHead(port, kWait, 1) + eventLine(port, socket.fd, 0x5) +
                                 Lines{" doRead == TRUE && doWrite == FALSE\n",
                                       " aio_getioev: Resetting events to read for fd 57 \n"} +
                                 line944(chan) +
                                 Lines{" aio_getioev: readv fd 57 iov_base " + ptr(in.data()) + " readveccount 1 \n",
                                       " aio_getioev: successful IO operation for fd 57\n",
                                       "aio_getioev:  freeing preadvec = " + ptr(queuedRead) + " for fd 57\n"} +
                                 returningData(record.get()) + retval(1));
    AIO(dispose)(env(), nullptr, chan);
}

// ---- Events that run no transfer -----------------------------------------------------------------

enum class Idle { HangupWithReadQueued, HangupAfterReadCancelled, DataWithNoRead, WriteReadinessWithNoWrite };

struct IdleCase {
    const char* name;
    Idle kind;
    unsigned mask;
    Lines lines;  // between the event line and the exit line
    int completions;
    // The direction that was not ready, where the event left a readiness behind: a write after
    // unrequested data, a read after unrequested write room.
    bool nextIsRead;         // direction of a submission after the event
    // Readiness that arrived with no request waiting for it is remembered in the channel. The next
    // submission prints it, which is how the test can see it in the log.
    unsigned unrequested;    // what that submission's line shows
};

class IdleEvent : public TraceLog, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(IdleEvent, WritesNeitherLineAndDiscards) {
    const IdleCase& c = GetParam();
    initAndMark();
    // The hang-up cases need a pipe: a closed socket peer also reports readable, which would run a
    // transfer.
    bool onPipe = c.kind == Idle::HangupWithReadQueued || c.kind == Idle::HangupAfterReadCancelled;
    // Both owners are declared before the Port, so the descriptor outlives it. Only the one the
    // case needs is filled.
    std::unique_ptr<KnownPipe> pipe;
    std::unique_ptr<KnownSocket> socket;
    if (onPipe) {
        pipe = std::make_unique<KnownPipe>();
    } else {
        socket = std::make_unique<KnownSocket>();
    }
    Port port(env());
    jlong chan = port.channel(kChannelFd);
    std::vector<unsigned char> buffer(8);
    Iocb request;
    request->pIOChan = chan;
    request->callId = 5;
    request.setBuffer(0, buffer.data(), buffer.size());
    bool writing = c.kind == Idle::WriteReadinessWithNoWrite;
    if (writing) {
        fillSendBuffer(socket->fd);
    }
    ASSERT_TRUE(submit(request, 1, !writing));
    if (c.kind != Idle::HangupWithReadQueued) {
        // Cancelling withdraws the request but leaves the descriptor registered with epoll, so the
        // next event still arrives and finds nobody waiting.
        ASSERT_EQ(AIO(cancel2)(env(), nullptr, chan, 5), 0);
    }
    switch (c.kind) {
        case Idle::HangupWithReadQueued:
        case Idle::HangupAfterReadCancelled:
            pipe->closeWriter();  // a pipe's reader sees EPOLLHUP alone
            break;
        case Idle::DataWithNoRead:
            ASSERT_EQ(write(socket->peer, "d", 1), 1);
            break;
        case Idle::WriteReadinessWithNoWrite:
            socket->drainPeer();
            break;
    }
    Iocb record;
    mark();
    ASSERT_EQ(harvest({record.address()}, port.handle), c.completions);
    if (c.completions == 1) {
        EXPECT_EQ(record->callId, 5);
        // A hang-up is reported to a queued read as 107 (ENOTCONN), the same code as an end of
        // stream, although no readv was run.
        EXPECT_EQ(record->errorCode, 107);
    }
    expectTrace(sinceMark(), harvestHead(port, kWait, 1) + eventLine(port, kChannelFd, c.mask) +
                                 Lines{" doRead == FALSE && doWrite == FALSE\n"} + c.lines + retval(c.completions));

    if (c.completions == 1) {
        ASSERT_EQ(AIO(cancel2)(env(), nullptr, chan, 5), 0);  // a hang-up report leaves the read queued
    }
    Iocb next;
    next->pIOChan = chan;
    next->callId = 6;
    next.setBuffer(0, buffer.data(), buffer.size());
    mark();
    // Waiting is not allowed, so whatever the attempt finds, nothing stays queued before the
    // dispose.
    EXPECT_FALSE(submit(next, 1, c.nextIsRead, 0));
    std::string unrequestedLine = " aio_multiIO3: unrequested " + upperHex(c.unrequested) + " for fd 57 \n";
    // Only this one line is looked for. The rest differs between the cases: end of stream on the
    // pipe, a write that succeeds, or a read that would block.
    EXPECT_NE(sinceMark().find(unrequestedLine), std::string::npos) << unrequestedLine << "is not in\n" << sinceMark();
    AIO(dispose)(env(), nullptr, chan);
}

INSTANTIATE_TEST_SUITE_P(
    Trace, IdleEvent,
    ::testing::Values(IdleCase{"HangupWithReadQueued", Idle::HangupWithReadQueued, 0x10,
                               {" aio_getioev: EPOLLERR | EPOLLHUP for fd 57 \n",
                                " aio_getioev: Discarding2 event for fd 57 \n"},
                               1, true, 0},
                      IdleCase{"HangupAfterReadCancelled", Idle::HangupAfterReadCancelled, 0x10,
                               {" aio_getioev: EPOLLERR | EPOLLHUP for fd 57 \n",
                                " aio_getioev: Discarding2 event for fd 57 \n"},
                               0, true, 0},
                      IdleCase{"DataWithNoReadQueued", Idle::DataWithNoRead, 0x1,
                               {" aio_getioev: Discarding2 event for fd 57 \n"}, 0, false, UNREQUESTED_READ},
                      IdleCase{"WriteReadinessWithNoWriteQueued", Idle::WriteReadinessWithNoWrite, 0x4,
                               {" aio_getioev: Resetting events to read for fd 57 \n",
                                " aio_getioev: Discarding2 event for fd 57 \n"},
                               0, true, UNREQUESTED_WRITE}),
    [](const ::testing::TestParamInfo<IdleCase>& info) { return std::string(info.param.name); });

// A channel whose descriptor was closed under it cannot be removed from the epoll set and stays
// registered through a duplicate; its later event is skipped without a line.
TEST_F(TraceLog, EventOfDisposedChannelWritesNothing) {
    initAndMark();
    KnownSocket socket;
    // epoll drops a registration only when the last descriptor of the open file is closed. The
    // duplicate keeps it alive after the known number has gone.
    int duplicate = dup(socket.fd);
    ASSERT_GE(duplicate, 0);
    Port port(env());
    jlong chan = port.channel(socket.fd);
    std::vector<unsigned char> buffer(8);
    Iocb request;
    request->pIOChan = chan;
    request->callId = 6;
    request.setBuffer(0, buffer.data(), buffer.size());
    ASSERT_TRUE(submit(request, 1, true));
    close(socket.fd);
    // Tells the destructor that the number is closed already.
    socket.fd = -1;
    mark();
    AIO(dispose)(env(), nullptr, chan);
    EXPECT_EQ(jvm.last().message, "Unable to remove fd from epoll file set");
    jvm.clearPending();
    expectTrace(sinceMark(),
                {">aio_dispose\n", " aio_dispose: Unable to remove fd from epoll file set(system error = -99)\n"});

    ASSERT_EQ(write(socket.peer, "x", 1), 1);
    Iocb record;
    mark();
    // epoll reports one event, but it belongs to a disposed channel, so the log has rc = 1 with
    // retval = 0 and no event line between them.
    EXPECT_EQ(harvest({record.address()}, port.handle), 0);
    expectTrace(sinceMark(), harvestHead(port, kWait, 1) + retval(0));
    // The port frees the stranded record, with the array it kept, when it closes.
    EXPECT_EQ(port->pStranded, channelOf(chan));
    close(duplicate);
}

// ---- Waits ----------------------------------------------------------------------------------------

TEST_F(TraceLog, WaitThatTimesOutWritesEntryWaitAndExit) {
    initAndMark();
    Port port(env());
    Iocb record;
    mark();
    // A time-out of 0 returns at once, and with no event there is nothing between the wait lines
    // and the exit.
    EXPECT_EQ(harvest({record.address()}, port.handle, 0), 0);
    expectTrace(sinceMark(), harvestHead(port, 0, 0) + retval(0));
}

// The host's wait is one wait in the log, however many slices the library waits it in.
TEST_F(TraceLog, WaitLongerThanASliceWritesOneReturnLine) {
    initAndMark();
    Port port(env());
    Iocb record;
    mark();
    // The wait covers two whole slices and 50 more, so the library has to resume it at least
    // twice. The log must still show the full time-out the host asked for.
    const int timeout = HARVEST_SLICE_MS * 2 + 50;
    EXPECT_EQ(harvest({record.address()}, port.handle, timeout), 0);
    expectTrace(sinceMark(), harvestHead(port, timeout, 0) + retval(0));
}

TEST_F(TraceLog, FailedWaitWritesExceptionLinesThenExit) {
    initAndMark();
    Port port(env());
    int realFd = port->epollFd;
    // An invalid descriptor makes the wait fail with EBADF (9).
    port->epollFd = -1;
    Iocb record;
    mark();
    EXPECT_EQ(harvest({record.address()}, port.handle, 0), 0);
    // Put back before the checks, so that the Port closes its real descriptor when it is
    // destroyed.
    port->epollFd = realFd;
    EXPECT_EQ(jvm.last().code, EBADF);
    jvm.clearPending();
    expectTrace(sinceMark(), {">aio_getioev3\n", " aio_getioev: Entering wait on sys_epoll -1 timeout 0 \n",
                              " aio_getioev: Return from wait on sys_epoll -1 with rc = -1 \n",
                              " aio_getioev: Error getting IO epoll event(system error = 9)\n",
                              "<aio_getioev3, retval = 0\n"});
}

// Set in the signal handler and read by the interrupting thread, hence atomic.
std::atomic<bool> signalHandled{false};
void noteSignal(int) {
    signalHandled = true;
}

// A signal that interrupts the wait makes the call wait again; each wait writes its line.
TEST_F(TraceLog, InterruptedWaitWritesAReturnLineForEachWait) {
    SKIP_UNLESS_SYSCALLS_VISIBLE();
    initAndMark();
    KnownSocket socket;
    Port port(env());
    jlong chan = port.channel(socket.fd);
    std::vector<unsigned char> buffer(8);
    Iocb request;
    request->pIOChan = chan;
    request->callId = 8;
    request.setBuffer(0, buffer.data(), buffer.size());
    ASSERT_TRUE(submit(request, 1, true));
    struct iovec* queued = channelOf(chan)->preadvec;

    struct sigaction action = {}, saved = {};
    action.sa_handler = noteSignal;  // no SA_RESTART
    signalHandled = false;
    sigaction(SIGUSR1, &action, &saved);
    // Both values name the harvesting thread: the kernel's id is used to see whether it sits in
    // epoll_wait, the pthread handle to send it the signal.
    pid_t self = (pid_t)syscall(SYS_gettid);
    pthread_t waiter = pthread_self();
    std::atomic<bool> signalled{false};
    std::thread interrupter([&] {
        // The signal is sent only once the harvest is blocked, or it could arrive before the wait
        // and interrupt nothing. If that is not seen in time, the steps below still run, and the
        // byte ends the endless wait.
        signalled = waitUntil([&] { return inEpollWait(self); });
        pthread_kill(waiter, SIGUSR1);
        // Data that arrived before the wait noticed the signal would be returned instead of EINTR.
        waitUntil([] { return signalHandled.load(); });
        EXPECT_EQ(write(socket.peer, "i", 1), 1);
    });
    Iocb record;
    mark();
    int completions = harvest({record.address()}, port.handle, -1);
    // The thread is joined before the old action is restored: a SIGUSR1 arriving under the default
    // action would end the process. The join also comes before the first fatal assertion, since
    // leaving the test with a joinable thread would terminate the program.
    interrupter.join();
    sigaction(SIGUSR1, &saved, nullptr);
    ASSERT_TRUE(signalled) << "the harvest never blocked in epoll_wait";
    EXPECT_EQ(completions, 1);
    std::string e = dec(port->epollFd);
    // One entry line and two return lines: -1 for the interrupted wait, then 1 for the wait that
    // found the byte.
    expectTrace(sinceMark(), Lines{">aio_getioev3\n", " aio_getioev: Entering wait on sys_epoll " + e + " timeout -1 \n",
                                   " aio_getioev: Return from wait on sys_epoll " + e + " with rc = -1 \n",
                                   " aio_getioev: Return from wait on sys_epoll " + e + " with rc = 1 \n"} +
                                 eventLine(port, socket.fd, 0x1) + Lines{" doRead == TRUE && doWrite == FALSE\n"} +
                                 line944(chan) +
                                 Lines{" aio_getioev: readv fd 57 iov_base " + ptr(buffer.data()) + " readveccount 1 \n",
                                       " aio_getioev: successful IO operation for fd 57\n",
                                       "aio_getioev:  freeing preadvec = " + ptr(queued) + " for fd 57\n"} +
                                 returningData(record.get()) + retval(1));
    AIO(dispose)(env(), nullptr, chan);
}

// ---- Cancellation ----------------------------------------------------------------------------------

enum class Queue { Read, Write, ReadCancelledBefore };

struct CancelCase {
    const char* name;
    Queue queue;
    jlong cancelId;
    // 0 means that a queued request was withdrawn, 1 that none had this call id.
    jint result;
    bool readLines;   // the two lines of a withdrawn read
    bool writeLine;   // the line of a withdrawn write
};

class CancelLines : public TraceLog, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelLines, WritesEntryHandleWithdrawalAndExit) {
    const CancelCase& c = GetParam();
    initAndMark();
    KnownSocket socket;
    Port port(env());
    jlong chan = port.channel(socket.fd);
    // Three buffers of four bytes, so that the count in the withdrawal line (3) is not the 1 of
    // most other cases.
    std::vector<unsigned char> buffers(3 * 4);
    Iocb request(3);
    request->pIOChan = chan;
    request->callId = 0x30;
    for (size_t k = 0; k < 3; k++) {
        request.setBuffer(k, &buffers[4 * k], 4);
    }
    bool read = c.queue != Queue::Write;
    if (!read) {
        fillSendBuffer(socket.fd);
    }
    ASSERT_TRUE(submit(request, 3, read));
    if (c.queue == Queue::ReadCancelledBefore) {
        ASSERT_EQ(AIO(cancel2)(env(), nullptr, chan, 0x30), 0);
    }
    // Read before the cancel under test, whose withdrawal line names this address. It is only used
    // when a read is expected to be withdrawn.
    struct iovec* readvec = channelOf(chan)->preadvec;
    mark();
    EXPECT_EQ(AIO(cancel2)(env(), nullptr, chan, c.cancelId), c.result);
    // The second line names the channel whether or not anything is found, so a cancel without a
    // match still writes three lines: these two and the exit.
    Lines expected = {">aio_1cancel2\n", ">aio_1cancel2 pIOChan = " + ptr(chan) + "\n"};
    if (c.readLines) {
        expected.push_back(">aio_1cancel2 pIOChan->readvecount = 3\n");
        expected.push_back(">aio_1cancel2: Cancelling a read for fd 57 preadvec = " + ptr(readvec) + "\n");
    }
    if (c.writeLine) {
        expected.push_back(">aio_1cancel2: Cancelling a write for fd 57\n");
    }
    expected.push_back("<aio_1cancel2\n");
    expectTrace(sinceMark(), expected);
    AIO(dispose)(env(), nullptr, chan);
}

INSTANTIATE_TEST_SUITE_P(
    Trace, CancelLines,
    ::testing::Values(CancelCase{"QueuedRead", Queue::Read, 0x30, 0, true, false},
                      CancelCase{"QueuedWrite", Queue::Write, 0x30, 0, false, true},
                      CancelCase{"NoMatchingCallId", Queue::Read, 0x31, 1, false, false},
                      CancelCase{"ReadWithdrawnAlready", Queue::ReadCancelledBefore, 0x30, 1, false, false}),
    [](const ::testing::TestParamInfo<CancelCase>& info) { return std::string(info.param.name); });

// ---- Refused registrations ------------------------------------------------------------------------

struct RefusedCase {
    const char* name;
    bool read;
    int openFlags;  // the regular file is opened so that the attempt fails with EBADF
    Lines queueLines;
    const char* message;
};

class RefusedRegistration : public TraceLog, public ::testing::WithParamInterface<RefusedCase> {};

// A forced request on a regular file is queued, and epoll refuses to watch the file.
TEST_P(RefusedRegistration, WritesQueueLinesThenExceptionAndNoExit) {
    const RefusedCase& c = GetParam();
    initAndMark();
    // The relative path puts the file into the case's scratch directory, where TearDown removes it
    // with the rest.
    int file = open("data.bin", O_CREAT | c.openFlags, 0600);
    ASSERT_GE(file, 0);
    ASSERT_EQ(dup2(file, kChannelFd), kChannelFd);
    close(file);
    Port port(env());
    jlong chan = port.channel(kChannelFd);
    std::vector<unsigned char> buffer(8);
    Iocb request;
    request->pIOChan = chan;
    request->callId = 0x44;
    request.setBuffer(0, buffer.data(), buffer.size());
    mark();
    // The last argument forces queuing. The attempt fails with EBADF (9), which would otherwise
    // settle the request at once, and only a queued request gets as far as the epoll registration.
    EXPECT_FALSE(submit(request, 1, c.read, 1, false, true));
    EXPECT_EQ(jvm.last().message, c.message);
    jvm.clearPending();
    Lines expected = submitHead(request, kChannelFd, c.read, 1, buffer.data()) +
                     Lines{", return(-1) for fd 57 \n", ", errno = (9)\n"};
    for (const std::string& line : c.queueLines) {
        expected.push_back(line);
    }
    expectTrace(sinceMark(), expected + Lines{std::string(" aio_multiIO3: ") + c.message + "(system error = -99)\n"});
    // The channel was never added to the epoll set, but it is attached to the port and has to be
    // disposed before the port can close.
    AIO(dispose)(env(), nullptr, chan);
    close(kChannelFd);
}

// The open mode is the opposite of the transfer: a read on a write-only file, a write on a
// read-only one. The read's array is freed within the failing call, so its address can only be
// matched by pattern.
INSTANTIATE_TEST_SUITE_P(
    Trace, RefusedRegistration,
    ::testing::Values(RefusedCase{"Read", true, O_WRONLY,
                                  {"aio_multiIO3:  Requesting async read on fd 57 preadvec = {addr}\n",
                                   " aio_multiIO3: setting up epoll for events: 80000001 \n"},
                                  "Unable to add fd for Reads to epoll file set"},
                      RefusedCase{"Write", false, O_RDONLY, {"aio_multiIO3:  Requesting async write on fd 57 \n"},
                                  "Unable to add fd to epoll file set"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// ---- Refused host mistakes ------------------------------------------------------------------------

class SlotTaken : public TraceLog, public ::testing::WithParamInterface<bool> {};

// A request for a direction already queued is refused before its attempt: entry and exception only.
TEST_P(SlotTaken, WritesEntryAndExceptionLinesOnly) {
    bool read = GetParam();
    initAndMark();
    KnownSocket socket;
    Port port(env());
    jlong chan = port.channel(socket.fd);
    if (!read) {
        // Without a full send buffer the first write would complete at once and the slot would
        // stay free.
        fillSendBuffer(socket.fd);
    }
    std::vector<unsigned char> buffer(8);
    Iocb request;
    request->pIOChan = chan;
    request->callId = 0x45;
    request.setBuffer(0, buffer.data(), buffer.size());
    ASSERT_TRUE(submit(request, 1, read));
    mark();
    // The same request again. The refusal depends on the direction being taken, not on the call id
    // or the buffer.
    EXPECT_FALSE(submit(request, 1, read));
    const char* message = read ? "Read already queued on this channel" : "Write already queued on this channel";
    EXPECT_EQ(jvm.last().message, message);
    jvm.clearPending();
    expectTrace(sinceMark(), {">aio_multiIO3\n", std::string(" aio_multiIO3: ") + message + "(system error = -99)\n"});
    AIO(dispose)(env(), nullptr, chan);
}

INSTANTIATE_TEST_SUITE_P(Trace, SlotTaken, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Read" : "Write"; });

TEST_F(TraceLog, CloseOfAPortWithALiveChannelWritesEntryAndExceptionLinesOnly) {
    initAndMark();
    KnownSocket socket;
    Port port(env());
    jlong chan = port.channel(socket.fd);
    mark();
    AIO(closeport2)(env(), nullptr, port.handle);
    EXPECT_EQ(jvm.last().message, "Port has live channels attached");
    jvm.clearPending();
    expectTrace(sinceMark(), {">aio_closeport\n", " aio_closeport: Port has live channels attached(system error = -99)\n"});
    // The refused close left the port usable. With the channel gone, the Port's destructor can
    // close it.
    AIO(dispose)(env(), nullptr, chan);
}

// ---- Operations on an uninitialised library -------------------------------------------------------

struct UninitialisedCase {
    const char* name;
    const char* entry;
    const char* operation;  // as raiseException names it
    const char* exit;       // aio_newCompletionPort alone writes its exit line after the exception
    void (*call)(JNIEnv*, jlong port, jlong chan);
};

class Uninitialised : public TraceLog, public ::testing::WithParamInterface<UninitialisedCase> {};

TEST_P(Uninitialised, WritesEntryAndPlainThrowableLines) {
    const UninitialisedCase& c = GetParam();
    init();
    KnownSocket socket;
    // Port and channel are made while the library is initialised, so the later refusal is due to
    // the library's state and not to bad handles. They are plain handles, not a Port object,
    // because they can be released only after another init.
    jlong port = AIO(newCompletionPort)(env(), nullptr);
    jlong chan = AIO(prepare2)(env(), nullptr, socket.fd, port);
    AIO(shutdown)(env(), nullptr);
    mark();
    c.call(env(), port, chan);
    EXPECT_EQ(jvm.last().message, "Library not initialized");
    jvm.clearPending();
    Lines expected = {c.entry, std::string(" ") + c.operation + ": Library not initialized(system error = -99)\n",
                      " raiseException: Exception before initialization"};
    if (c.exit != nullptr) {
        expected.push_back(c.exit);
    }
    expectTrace(sinceMark(), expected);
    // The library has to be initialised again before it accepts the clean-up calls. The channel
    // goes first, since a port with a live channel would not close.
    closeStream();
    init();
    AIO(dispose)(env(), nullptr, chan);
    AIO(closeport2)(env(), nullptr, port);
}

// Each lambda calls one operation and ignores the handles it does not need. The first and third
// also check that the refused call returns 0.
INSTANTIATE_TEST_SUITE_P(
    Trace, Uninitialised,
    ::testing::Values(
        UninitialisedCase{"NewCompletionPort", ">aio_newCompletionPort\n", "aio_newCompletionPort",
                          "<aio_newCompletionPort\n",
                          [](JNIEnv* e, jlong, jlong) { EXPECT_EQ(AIO(newCompletionPort)(e, nullptr), 0); }},
        UninitialisedCase{"ClosePort", ">aio_closeport\n", "aio_closeport", nullptr,
                          [](JNIEnv* e, jlong port, jlong) { AIO(closeport2)(e, nullptr, port); }},
        UninitialisedCase{"Prepare", ">aio_prepare2\n", "aio_prepare2", nullptr,
                          [](JNIEnv* e, jlong port, jlong) { EXPECT_EQ(AIO(prepare2)(e, nullptr, 57, port), 0); }},
        UninitialisedCase{"Dispose", ">aio_dispose\n", "aio_dispose", nullptr,
                          [](JNIEnv* e, jlong, jlong chan) { AIO(dispose)(e, nullptr, chan); }}),
    [](const ::testing::TestParamInfo<UninitialisedCase>& info) { return std::string(info.param.name); });

TEST_F(TraceLog, PortWithoutEpollInstanceWritesExceptionAndNoExit) {
    initAndMark();
    {
        // No descriptor may be opened in this scope. The trace is open already and keeps working,
        // but the limit must end before sinceMark, which opens the file for reading.
        DescriptorLimit limit(0);
        EXPECT_EQ(AIO(newCompletionPort)(env(), nullptr), 0);
    }
    // EMFILE is 24, the number in the log line. Here the system's own error is reported instead of
    // -99.
    EXPECT_EQ(jvm.last().code, EMFILE);
    jvm.clearPending();
    expectTrace(sinceMark(), {">aio_newCompletionPort\n",
                              " newCompletionPort: Problem creating epoll file descriptor(system error = 24)\n"});
}

// ---- Allocation failures -------------------------------------------------------------------------

enum class Allocation { PortRecord, ChannelRecord, IovecArray, QueuedIovecArray };

struct AllocationCase {
    const char* name;
    Allocation which;  // the allocation that fails
    const char* operation;
    const char* message;
};

class FailedAllocation : public TraceLog, public ::testing::WithParamInterface<AllocationCase> {};

TEST_P(FailedAllocation, WritesExceptionLinesAndNoExit) {
#ifndef TRACE_CAN_FAIL_MALLOC
    GTEST_SKIP() << "malloc cannot be interposed under a sanitizer";
#else
    const AllocationCase& c = GetParam();
    initAndMark();
    KnownSocket socket;
    Port port(env());
    jlong chan = port.channel(socket.fd);
    // 11 buffers need a heap array at once; 1 buffer needs one only when the read is queued.
    jint count = c.which == Allocation::IovecArray ? 11 : 1;
    std::vector<unsigned char> bytes(16);
    Iocb request(11);
    request->pIOChan = chan;
    request->callId = 0x77;
    for (size_t k = 0; k < (size_t)count; k++) {
        request.setBuffer(k, &bytes[k], 1);
    }
    Lines expected;
    mark();
    {
        // The scope keeps the failure to the operation under test; the checks below allocate
        // normally again. In each branch the operation comes first, because building the expected
        // lines allocates as well.
        Recorder recorder;
        recorder.failMalloc(0);
        switch (c.which) {
            case Allocation::PortRecord:
                EXPECT_EQ(AIO(newCompletionPort)(env(), nullptr), 0);
                expected = {">aio_newCompletionPort\n"};
                break;
            case Allocation::ChannelRecord:
                EXPECT_EQ(port.channel(socket.fd), 0);
                // The getEpollEvent text has no line end, so the exception line added below
                // continues it.
                expected = {">aio_prepare2\n", " aio_prepare2:  epoll_fd = " + dec(port->epollFd) + " \n",
                            ">getEpollEvent\n",
                            " getEpollEvent: ERROR Could not allocate memory for EpollEvent structure"};
                break;
            case Allocation::IovecArray:
                EXPECT_FALSE(submit(request, count, true));
                expected = submitHead(request, socket.fd, true, count, bytes.data());
                // What remains is the entry line and the piocb line.
                expected.resize(2);  // the array is needed before the unrequested line
                break;
            case Allocation::QueuedIovecArray:
                EXPECT_FALSE(submit(request, count, true));
                expected = submitHead(request, socket.fd, true, count, bytes.data()) + wouldBlockLines(socket.fd);
                break;
        }
    }
    EXPECT_EQ(jvm.last().message, c.message);
    jvm.clearPending();
    expected.push_back(std::string(" ") + c.operation + ": " + c.message + "(system error = -99)\n");
    expectTrace(sinceMark(), expected);
    AIO(dispose)(env(), nullptr, chan);
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Trace, FailedAllocation,
    ::testing::Values(
        AllocationCase{"PortRecord", Allocation::PortRecord, "aio_newCompletionPort", "Unable to obtain epollType"},
        AllocationCase{"ChannelRecord", Allocation::ChannelRecord, "aio_prepare2",
                       "Unable to obtain epoll_event structure!"},
        AllocationCase{"IovecArray", Allocation::IovecArray, "aio_multiIO3", "Unable to obtain iovec array"},
        AllocationCase{"QueuedIovecArray", Allocation::QueuedIovecArray, "aio_multiIO3",
                       "Unable to obtain iovec array"}),
    [](const ::testing::TestParamInfo<AllocationCase>& info) { return std::string(info.param.name); });

// ---- An unwritable trace file ---------------------------------------------------------------------

// With the file's name taken by a directory fopen fails: nothing is written and every operation
// still does its work.
TEST_F(TraceLog, UnwritableFileWritesNothingAndOperationsStillWork) {
    std::filesystem::create_directory(dir_ / "traceaio.txt");
    EXPECT_EQ(AIO(init)(env(), nullptr, 0, asClass(hostExceptionClass)), 12);
    ASSERT_FALSE(jvm.pending());
    // The failed fopen leaves the stream null, and the operations below have to cope with that on
    // their success, cancel and exception paths.
    EXPECT_EQ(fp, nullptr);
    {
        // The block ends before the shutdown, so the port is closed while the library is still
        // initialised.
        KnownSocket socket;
        Port port(env());
        jlong chan = port.channel(socket.fd);
        ASSERT_NE(chan, 0);
        std::vector<unsigned char> buffer(100);
        Iocb request;
        request->pIOChan = chan;
        request->callId = 11;
        request.setBuffer(0, buffer.data(), buffer.size());
        ASSERT_TRUE(submit(request, 1, true));
        std::vector<unsigned char> data = pattern(100);
        writeAll(socket.peer, data.data(), data.size());
        Iocb record;
        ASSERT_EQ(harvest({record.address()}, port.handle), 1);
        EXPECT_EQ(record->callId, 11);
        EXPECT_EQ(record->bytes, 100);
        EXPECT_EQ(buffer, data);
        request->callId = 12;
        ASSERT_TRUE(submit(request, 1, true));
        EXPECT_EQ(AIO(cancel2)(env(), nullptr, chan, 12), 0);
        AIO(dispose)(env(), nullptr, chan);
        // A second dispose on purpose: raising an exception must work without a stream too.
        AIO(dispose)(env(), nullptr, chan);
        EXPECT_EQ(jvm.last().message, "Double Dispose");
        jvm.clearPending();
    }
    AIO(shutdown)(env(), nullptr);
    EXPECT_FALSE(jvm.pending());
    // The directory must have stayed empty, and the next check finds it to be the only entry, so
    // no trace was written under another name either.
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "traceaio.txt"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
}

}  // namespace
