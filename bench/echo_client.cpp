// Load generator for the echo servers. C connections over loopback TCP, each sending an S-byte
// message, waiting until all of it has come back, checking every byte, and sending the next one.
// The first W seconds warm up; the next D seconds are measured.
//
//   echo_client -p PORT [-c connections] [-s bytes] [-d seconds] [-w seconds] [-t threads] [-a address]
//
// Prints one line: "result connections=.. size=.. threads=.. seconds=.. round_trips=.. rate=..
// p50_us=.. p99_us=..". Exits 1 when a byte differs, the server closes a connection, or a connection
// completes no round trip while measured; 2 on bad arguments or when it cannot connect.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
    const char* address = "127.0.0.1";
    int port = 0;
    int connections = 1;
    size_t size = 64;
    double seconds = 5;
    double warmup = 1;
    int threads = 1;
};

uint64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Byte k of message `round` on connection `conn`: differs between rounds and connections, so a
// server that mixes up connections or returns stale data is caught.
uint8_t patternByte(int conn, uint64_t round, size_t k) {
    return uint8_t(k * 7 + (k >> 8) * 3 + round * 13 + unsigned(conn) * 101 + 1);
}

struct Connection {
    int fd = -1;
    int index = 0;
    uint64_t round = 0;
    std::vector<uint8_t> out;
    size_t sent = 0;
    size_t received = 0;
    uint64_t started = 0;
    bool wantsOutput = false;
    uint64_t measured = 0;  // round trips inside the measured interval
};

struct Run {
    Options options;
    uint64_t measureFrom = 0;
    uint64_t measureUntil = 0;
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::string failure;

    void fail(const Connection& c, const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!failed.exchange(true)) {
            failure = "connection " + std::to_string(c.index) + ", round " + std::to_string(c.round) + ": " + what;
        }
    }
};

class Worker {
public:
    Worker(Run& run, std::vector<Connection*> connections) : run_(run), connections_(std::move(connections)) {}

    void operator()() {
        epoll_ = epoll_create1(0);
        for (Connection* c : connections_) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.ptr = c;
            epoll_ctl(epoll_, EPOLL_CTL_ADD, c->fd, &event);
            startRound(*c);
        }
        epoll_event events[64];
        while (!run_.failed && nowNs() < run_.measureUntil) {
            int n = epoll_wait(epoll_, events, 64, 100);
            for (int i = 0; i < n && !run_.failed; i++) {
                Connection& c = *static_cast<Connection*>(events[i].data.ptr);
                if (events[i].events & EPOLLOUT) {
                    flush(c);
                }
                if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
                    receive(c);
                }
            }
        }
        close(epoll_);
    }

    std::vector<uint32_t> latencies;  // nanoseconds, measured round trips only

private:
    void setOutputWanted(Connection& c, bool wanted) {
        if (c.wantsOutput == wanted) {
            return;
        }
        c.wantsOutput = wanted;
        epoll_event event{};
        event.events = wanted ? uint32_t(EPOLLIN | EPOLLOUT) : uint32_t(EPOLLIN);
        event.data.ptr = &c;
        epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &event);
    }

    void startRound(Connection& c) {
        for (size_t k = 0; k < c.out.size(); k++) {
            c.out[k] = patternByte(c.index, c.round, k);
        }
        c.sent = 0;
        c.received = 0;
        c.started = nowNs();
        flush(c);
    }

    void flush(Connection& c) {
        while (c.sent < c.out.size()) {
            ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
            if (n > 0) {
                c.sent += size_t(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && errno == EAGAIN) {
                setOutputWanted(c, true);
                return;
            } else {
                run_.fail(c, std::string("send: ") + strerror(errno));
                return;
            }
        }
        setOutputWanted(c, false);
    }

    void receive(Connection& c) {
        uint8_t in[65536];
        for (;;) {
            size_t want = std::min(sizeof in, c.out.size() - c.received);
            ssize_t n = recv(c.fd, in, want, 0);
            if (n == 0) {
                run_.fail(c, "closed by the server");
                return;
            }
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno != EAGAIN) {
                    run_.fail(c, std::string("recv: ") + strerror(errno));
                }
                return;
            }
            if (c.received + size_t(n) > c.sent) {
                run_.fail(c, "received bytes that were not sent yet");
                return;
            }
            for (ssize_t k = 0; k < n; k++) {
                if (in[k] != c.out[c.received + size_t(k)]) {
                    run_.fail(c, "byte " + std::to_string(c.received + size_t(k)) + " differs");
                    return;
                }
            }
            c.received += size_t(n);
            if (c.received == c.out.size()) {
                uint64_t finished = nowNs();
                if (c.started >= run_.measureFrom && finished <= run_.measureUntil) {
                    latencies.push_back(uint32_t(std::min<uint64_t>(finished - c.started, UINT32_MAX)));
                    c.measured++;
                }
                c.round++;
                startRound(c);
            }
        }
    }

    Run& run_;
    std::vector<Connection*> connections_;
    int epoll_ = -1;
};

bool parse(int argc, char** argv, Options& o) {
    int opt;
    while ((opt = getopt(argc, argv, "a:p:c:s:d:w:t:")) != -1) {
        switch (opt) {
        case 'a': o.address = optarg; break;
        case 'p': o.port = atoi(optarg); break;
        case 'c': o.connections = atoi(optarg); break;
        case 's': o.size = size_t(atol(optarg)); break;
        case 'd': o.seconds = atof(optarg); break;
        case 'w': o.warmup = atof(optarg); break;
        case 't': o.threads = atoi(optarg); break;
        default: return false;
        }
    }
    return optind == argc && o.port > 0 && o.connections > 0 && o.size > 0 && o.seconds > 0 && o.warmup >= 0 &&
           o.threads > 0;
}

int connectTo(const Options& o) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(o.port));
    if (inet_pton(AF_INET, o.address, &address.sin_addr) != 1) {
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

double percentileUs(std::vector<uint32_t>& samples, double q) {
    if (samples.empty()) {
        return 0;
    }
    auto at = samples.begin() + ptrdiff_t(q * double(samples.size() - 1));
    std::nth_element(samples.begin(), at, samples.end());
    return *at / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
    Run run;
    Options& o = run.options;
    if (!parse(argc, argv, o)) {
        fprintf(stderr, "usage: %s -p port [-c connections] [-s bytes] [-d seconds] [-w seconds] [-t threads] "
                        "[-a address]\n", argv[0]);
        return 2;
    }
    o.threads = std::min(o.threads, o.connections);

    std::vector<Connection> connections(size_t(o.connections));
    for (int i = 0; i < o.connections; i++) {
        Connection& c = connections[size_t(i)];
        c.index = i;
        c.out.resize(o.size);
        c.fd = connectTo(o);
        if (c.fd < 0) {
            fprintf(stderr, "cannot connect to %s:%d: %s\n", o.address, o.port, strerror(errno));
            return 2;
        }
    }

    uint64_t start = nowNs();
    run.measureFrom = start + uint64_t(o.warmup * 1e9);
    run.measureUntil = run.measureFrom + uint64_t(o.seconds * 1e9);
    std::vector<Worker> workers;
    for (int t = 0; t < o.threads; t++) {
        std::vector<Connection*> mine;
        for (size_t i = size_t(t); i < connections.size(); i += size_t(o.threads)) {
            mine.push_back(&connections[i]);
        }
        workers.emplace_back(run, std::move(mine));
    }
    std::vector<std::thread> threads;
    for (Worker& w : workers) {
        threads.emplace_back(std::ref(w));
    }
    for (std::thread& t : threads) {
        t.join();
    }

    int stalled = 0;
    for (Connection& c : connections) {
        stalled += c.measured == 0 ? 1 : 0;
        close(c.fd);
    }
    std::vector<uint32_t> all;
    for (Worker& w : workers) {
        all.insert(all.end(), w.latencies.begin(), w.latencies.end());
    }
    double p50 = percentileUs(all, 0.50);
    double p99 = percentileUs(all, 0.99);
    printf("result connections=%d size=%zu threads=%d seconds=%g round_trips=%zu rate=%.0f p50_us=%.1f p99_us=%.1f\n",
           o.connections, o.size, o.threads, o.seconds, all.size(), double(all.size()) / o.seconds, p50, p99);
    if (run.failed) {
        fprintf(stderr, "echo mismatch: %s\n", run.failure.c_str());
        return 1;
    }
    if (stalled > 0) {
        fprintf(stderr, "%d of %d connections completed no round trip while measured\n", stalled, o.connections);
        return 1;
    }
    return 0;
}
