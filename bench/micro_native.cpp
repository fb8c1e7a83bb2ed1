// Per-operation costs of the native path, with the suites' own JNIEnv and a socket pair: an
// immediate read and write of 1, 10 and 11 buffers, a read that is queued and then harvested, a
// queued read withdrawn by a cancel, and empty harvests of several threads on one port. Reports ns
// per operation and the library's allocations per operation (malloc is counted by interposition,
// so build this without sanitizers).
//
//   micro_native [--benchmark_filter=...] [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "asyncio.h"
#include "com_velmora_tandel_quenna_io_async_AsyncLibrary.h"
#include "fake_jni.h"

extern "C" void* __libc_malloc(size_t size);

namespace {

std::atomic<long> allocations{0};

}  // namespace

extern "C" void* malloc(size_t size) noexcept {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

namespace {

#define AIO(name) Java_com_velmora_tandel_quenna_io_async_AsyncLibrary_aio_1##name

constexpr size_t kRefill = 1 << 16;

// The library initialised, a port, and a channel on one end of a socket pair.
struct Fixture {
    Fixture() {
        AIO(init)(jvm.env(), nullptr, 0, reinterpret_cast<jclass>(&hostExceptionClass));
        port = AIO(newCompletionPort)(jvm.env(), nullptr);
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds);
        int size = 1 << 20;
        setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        chan = AIO(prepare2)(jvm.env(), nullptr, fds[0], port);
    }
    ~Fixture() {
        AIO(dispose)(jvm.env(), nullptr, chan);
        AIO(closeport2)(jvm.env(), nullptr, port);
        AIO(shutdown)(jvm.env(), nullptr);
        close(fds[0]);
        close(fds[1]);
    }
    JNIEnv* env() { return jvm.env(); }

    FakeJvm jvm;
    jlong port = 0;
    jlong chan = 0;
    int fds[2] = {-1, -1};
};

// A request of `count` one-byte buffers on the fixture's channel, in an IOCB of its own.
struct Request {
    Request(jlong chan, size_t count) : data(count, 'y'), words(6 + 2 * count, 0) {
        IOCB* iocb = reinterpret_cast<IOCB*>(words.data());
        iocb->pIOChan = chan;
        iocb->callId = 1;
        for (size_t k = 0; k < count; k++) {
            iocb->buffers[k].address = ptrToHandle(&data[k]);
            iocb->buffers[k].length = 1;
        }
    }
    jlong address() { return ptrToHandle(words.data()); }

    std::vector<char> data;
    std::vector<int64_t> words;
};

void reportAllocations(benchmark::State& state, long before) {
    state.counters["allocs/op"] =
        benchmark::Counter(double(allocations.load() - before), benchmark::Counter::kAvgIterations);
}

void ImmediateRead(benchmark::State& state) {
    Fixture f;
    size_t count = size_t(state.range(0));
    std::vector<char> fill(kRefill, 'x');
    Request request(f.chan, count);
    jlong piocb = request.address();
    size_t left = 0;
    long before = allocations.load();
    for (auto _ : state) {
        if (left < count) {
            state.PauseTiming();
            left += size_t(write(f.fds[1], fill.data(), fill.size()));
            state.ResumeTiming();
        }
        if (AIO(multiIO3)(f.env(), nullptr, piocb, 0, jint(count), JNI_TRUE, JNI_FALSE, 1, JNI_FALSE)) {
            state.SkipWithError("the read was queued");
            break;
        }
        left -= count;
    }
    reportAllocations(state, before);
}

void ImmediateWrite(benchmark::State& state) {
    Fixture f;
    size_t count = size_t(state.range(0));
    std::vector<char> drain(kRefill);
    Request request(f.chan, count);
    jlong piocb = request.address();
    // Each small write costs the socket a buffer of its own: drain the peer often enough that the
    // writes never block (and so are never queued).
    int sinceDrain = 0;
    long before = allocations.load();
    for (auto _ : state) {
        if (++sinceDrain == 64) {
            state.PauseTiming();
            while (read(f.fds[1], drain.data(), drain.size()) > 0) {
            }
            sinceDrain = 0;
            state.ResumeTiming();
        }
        if (AIO(multiIO3)(f.env(), nullptr, piocb, 0, jint(count), JNI_FALSE, JNI_FALSE, 1, JNI_FALSE)) {
            state.SkipWithError("the write was queued");
            break;
        }
    }
    reportAllocations(state, before);
}

// A read that would block is queued; the peer's byte makes a harvest complete it. The time includes
// the peer's write and the library's attempt before queueing, which the design makes.
void QueuedReadAndHarvest(benchmark::State& state) {
    Fixture f;
    Request request(f.chan, 1);
    jlong piocb = request.address();
    std::vector<int64_t> record(8, 0);
    jlongArray records = f.jvm.newLongArray({ptrToHandle(record.data())});
    long before = allocations.load();
    for (auto _ : state) {
        AIO(multiIO3)(f.env(), nullptr, piocb, 0, 1, JNI_TRUE, JNI_FALSE, 1, JNI_FALSE);
        benchmark::DoNotOptimize(write(f.fds[1], "z", 1));
        if (AIO(getioev3)(f.env(), nullptr, records, 1, 1000, f.port) != 1) {
            state.SkipWithError("no completion");
            break;
        }
    }
    reportAllocations(state, before);
}

// A queued read withdrawn at once.
void QueuedReadAndCancel(benchmark::State& state) {
    Fixture f;
    Request request(f.chan, 1);
    jlong piocb = request.address();
    long before = allocations.load();
    for (auto _ : state) {
        AIO(multiIO3)(f.env(), nullptr, piocb, 0, 1, JNI_TRUE, JNI_FALSE, 1, JNI_FALSE);
        if (AIO(cancel2)(f.env(), nullptr, f.chan, 1) != 0) {
            state.SkipWithError("nothing withdrawn");
            break;
        }
    }
    reportAllocations(state, before);
}

// Harvesting threads on one port, each calling with time-out 0 and finding nothing: what the
// harvest's own bookkeeping costs when its threads share a port.
Fixture* sharedPort = nullptr;
std::vector<jlongArray> sharedRecords;

void EmptyHarvestsOnASharedPort(benchmark::State& state) {
    std::vector<int64_t> record(8, 0);
    if (state.thread_index() == 0) {
        sharedPort = new Fixture;
        sharedRecords.clear();
        for (int t = 0; t < state.threads(); t++) {
            sharedRecords.push_back(sharedPort->jvm.newLongArray({ptrToHandle(record.data())}));
        }
    }
    for (auto _ : state) {
        AIO(getioev3)(sharedPort->env(), nullptr, sharedRecords[size_t(state.thread_index())], 1, 0, sharedPort->port);
    }
    if (state.thread_index() == 0) {
        delete sharedPort;
    }
}

BENCHMARK(ImmediateRead)->Arg(1)->Arg(10)->Arg(11);
BENCHMARK(ImmediateWrite)->Arg(1)->Arg(10)->Arg(11);
BENCHMARK(QueuedReadAndHarvest);
BENCHMARK(QueuedReadAndCancel);
BENCHMARK(EmptyHarvestsOnASharedPort)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
