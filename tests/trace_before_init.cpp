// Before the first aio_init of a process the trace stream is not open: operations work (or throw)
// as in the release build and no trace file appears. Its own binary, so that no earlier case of the
// process has opened the stream.
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "support.h"

namespace {

// A fresh working directory for the test, left and removed again however the test ends.
struct ScratchDirectory {
    ScratchDirectory() : home(std::filesystem::current_path()) {
        char dirTemplate[] = "/tmp/traceaio-before.XXXXXX";
        EXPECT_NE(mkdtemp(dirTemplate), nullptr);
        path = dirTemplate;
        std::filesystem::current_path(path);
    }
    ~ScratchDirectory() {
        std::filesystem::current_path(home);
        std::filesystem::remove_all(path);
    }
    std::filesystem::path home;
    std::filesystem::path path;
};

TEST(TraceBeforeInit, OperationsWriteNothingUntilTheFirstInit) {
    ASSERT_EQ(fp, nullptr) << "the stream is open before any aio_init";
    ScratchDirectory scratch;
    const std::filesystem::path& dir = scratch.path;
    FakeJvm jvm;
    JNIEnv* env = jvm.env();

    // Operations that trace on their way in, on their failure paths and in their bodies.
    EXPECT_EQ(AIO(newCompletionPort)(env, nullptr), 0);
    EXPECT_EQ(jvm.last().className, "java/lang/Throwable");
    EXPECT_EQ(jvm.last().message, "Library not initialized");
    jvm.clearPending();
    AIO(shutdown)(env, nullptr);
    EXPECT_EQ(jvm.last().message, "Library not initialized");
    jvm.clearPending();
    EXPECT_EQ(AIO(prepare2)(env, nullptr, 0, 0), 0);
    jvm.clearPending();
    EXPECT_EQ(AIO(getErrorString)(env, nullptr, EAGAIN, jvm.newByteArray(256, 0)), (jint)strlen(strerror(EAGAIN)));

    // batchIO moves its buffers and writes none of its lines.
    DescriptorPair pair;
    std::vector<unsigned char> data = pattern(1025);
    std::vector<struct iovec> vec(1025);
    for (size_t k = 0; k < vec.size(); k++) {
        vec[k] = {&data[k], 1};
    }
    EXPECT_EQ(batchIO(pair.fds[0], vec.data(), (int)vec.size(), 0), 1025);
    std::vector<unsigned char> received = readExactly(pair.fds[1], data.size());
    ASSERT_EQ(received.size(), data.size());
    EXPECT_EQ(received, data);

    EXPECT_FALSE(std::filesystem::exists(dir / "traceaio.txt"));
    EXPECT_EQ(fp, nullptr);

    // The first aio_init opens the file here and writes from then on.
    AIO(init)(env, nullptr, 0, asClass(hostExceptionClass));
    EXPECT_FALSE(jvm.pending());
    AIO(shutdown)(env, nullptr);
    std::ifstream in(dir / "traceaio.txt", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(),
              ">aio_init\n aio_init: Initialized the exception class\n aio_init: Initialized the completion port!.\n"
              "<aio_init\n>aio_shutdown\n<aio_shutdown\n");
}

}  // namespace
