// The soak's load: C connections over loopback TCP, each sending messages of random size (1 byte to
// S bytes, spread evenly over their orders of magnitude) and checking every echoed byte. A share of
// the messages (-e percent) ends halfway: half of those with a FIN, after which the whole prefix must
// come back before the server closes; half with an RST. A closed connection is replaced at once.
//
//   soak_client -p PORT [-c connections] [-d seconds] [-s max-bytes] [-e percent] [-t threads]
//
// Prints one line, "soak-client: ..."; exits 1 when a byte differs, a connection is closed or fails
// unexpectedly, or one makes no progress for 10 s while it waits for data (stuck).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
    int port = 0;
    int connections = 100;
    double seconds = 10;
    size_t maxSize = 64 * 1024;
    double endingPercent = 2;
    int threads = 2;
};

constexpr uint64_t kStuckNs = 10'000'000'000ull;
constexpr uint64_t kFinishNs = 20'000'000'000ull;  // time for the messages in flight at the end

uint64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Byte `offset` of the stream a connection sends: distinct per connection, so mixed-up connections show.
uint8_t streamByte(uint64_t stream, uint64_t offset) {
    return uint8_t(offset * 7 + (offset >> 8) * 3 + (offset >> 16) + stream * 101 + 1);
}

enum class Ending { None, Fin, Reset };

struct Connection {
    int fd = -1;
    uint64_t stream = 0;
    bool connecting = true;
    uint64_t sent = 0;         // stream bytes sent
    uint64_t received = 0;     // stream bytes echoed and checked
    uint64_t messageEnd = 0;   // stream offset where the message in progress ends (or is cut)
    Ending ending = Ending::None;
    bool finished = false;     // no new message after this one
    uint64_t lastProgress = 0;
};

struct Totals {
    std::atomic<uint64_t> messages{0}, bytes{0}, fins{0}, resets{0}, reconnects{0}, stuck{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::string failure;

    void fail(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!failed.exchange(true)) {
            failure = what;
        }
    }
};

class Worker {
public:
    Worker(const Options& options, Totals& totals, int connections, uint64_t firstStream)
        : options_(options), totals_(totals), rng_(firstStream * 7919 + 1), nextStream_(firstStream) {
        epoll_ = epoll_create1(0);
        for (int i = 0; i < connections; i++) {
            open(new Connection);
        }
    }
    ~Worker() {
        for (Connection* c : all_) {
            if (c->fd >= 0) {
                close(c->fd);
            }
            delete c;
        }
        close(epoll_);
    }

    void run(uint64_t until) {
        epoll_event events[256];
        uint64_t stopBy = until + kFinishNs;
        while (!totals_.failed.load() && busy() && nowNs() < stopBy) {
            finishing_ = nowNs() >= until;
            int n = epoll_wait(epoll_, events, 256, 100);
            for (int i = 0; i < n; i++) {
                handle(static_cast<Connection*>(events[i].data.ptr), events[i].events);
            }
            checkStuck();
        }
        if (!totals_.failed.load() && busy()) {
            totals_.fail("messages still in flight " + std::to_string(kFinishNs / 1000000000u) + " s after the end");
        }
    }

private:
    // Until every connection has ended: at the end each sends a FIN after its last message and
    // closes once the server has.
    bool busy() const {
        return std::any_of(all_.begin(), all_.end(), [](const Connection* c) { return c->fd >= 0; });
    }

    void open(Connection* c) {
        if (std::find(all_.begin(), all_.end(), c) == all_.end()) {
            all_.push_back(c);
        }
        *c = Connection{};
        c->stream = nextStream_++;
        c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        int on = 1;
        setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(options_.port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(c->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
            totals_.fail(std::string("connect: ") + strerror(errno));
        }
        c->lastProgress = nowNs();
        epoll_event event{};
        event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;  // every handler reads and writes to EAGAIN
        event.data.ptr = c;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, c->fd, &event);
    }

    // A message of 1 to maxSize bytes, its size spread evenly over the orders of magnitude.
    void startMessage(Connection* c) {
        if (finishing_) {
            c->finished = true;
            shutdown(c->fd, SHUT_WR);
            return;
        }
        double magnitude = std::uniform_real_distribution<double>(0, std::log2(double(options_.maxSize)))(rng_);
        uint64_t size = std::max<uint64_t>(1, uint64_t(std::exp2(magnitude)));
        c->ending = Ending::None;
        if (std::uniform_real_distribution<double>(0, 100)(rng_) < options_.endingPercent) {
            c->ending = rng_() % 2 == 0 ? Ending::Fin : Ending::Reset;
            size = std::max<uint64_t>(1, size / 2);
        }
        c->messageEnd = c->sent + size;
    }

    void handle(Connection* c, uint32_t events) {
        if (c->connecting) {
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                return totals_.fail(std::string("connect: ") + strerror(error));
            }
            c->connecting = false;
            startMessage(c);
        }
        if ((events & EPOLLOUT) != 0 && !c->finished) {
            send(c);
        }
        if (!c->connecting && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
            receive(c);  // not after send() replaced the connection
        }
    }

    void send(Connection* c) {
        uint8_t chunk[16384];
        while (c->sent < c->messageEnd) {
            size_t n = size_t(std::min<uint64_t>(sizeof chunk, c->messageEnd - c->sent));
            for (size_t k = 0; k < n; k++) {
                chunk[k] = streamByte(c->stream, c->sent + k);
            }
            ssize_t w = ::send(c->fd, chunk, n, MSG_NOSIGNAL);
            if (w <= 0) {
                if (w < 0 && errno != EAGAIN) {
                    totals_.fail(std::string("send: ") + strerror(errno));
                }
                return;
            }
            c->sent += uint64_t(w);
            c->lastProgress = nowNs();
        }
        if (c->ending == Ending::Fin) {
            shutdown(c->fd, SHUT_WR);  // the prefix must still come back before the server closes
            c->ending = Ending::None;
            c->finished = true;
            totals_.fins++;
        } else if (c->ending == Ending::Reset) {
            linger abort{1, 0};
            setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            totals_.resets++;
            replace(c);
        }
    }

    void receive(Connection* c) {
        uint8_t chunk[65536];
        for (;;) {
            ssize_t r = ::recv(c->fd, chunk, sizeof chunk, 0);
            if (r < 0) {
                if (errno != EAGAIN) {
                    totals_.fail("recv on stream " + std::to_string(c->stream) + ": " + strerror(errno));
                }
                return;
            }
            if (r == 0) {
                return peerClosed(c);
            }
            for (ssize_t k = 0; k < r; k++) {
                if (chunk[k] != streamByte(c->stream, c->received + uint64_t(k))) {
                    return totals_.fail("byte " + std::to_string(c->received + uint64_t(k)) + " of stream " +
                                        std::to_string(c->stream) + " differs");
                }
            }
            c->received += uint64_t(r);
            totals_.bytes += uint64_t(r);
            c->lastProgress = nowNs();
            if (c->received > c->sent) {
                return totals_.fail("more bytes came back than were sent on stream " + std::to_string(c->stream));
            }
            if (c->received == c->messageEnd && !c->finished) {
                totals_.messages++;
                startMessage(c);
                send(c);
            }
        }
    }

    // The server closes only after this side shut its writing half, and only once it echoed everything.
    void peerClosed(Connection* c) {
        if (!c->finished) {
            return totals_.fail("the server closed stream " + std::to_string(c->stream) + " unasked");
        }
        if (c->received != c->sent) {
            return totals_.fail("stream " + std::to_string(c->stream) + " closed with " +
                                std::to_string(c->sent - c->received) + " bytes not echoed");
        }
        if (finishing_) {
            close(c->fd);
            c->fd = -1;
            return;
        }
        replace(c);
    }

    void replace(Connection* c) {
        close(c->fd);
        totals_.reconnects++;
        open(c);
    }

    void checkStuck() {
        uint64_t now = nowNs();
        for (Connection* c : all_) {
            bool waiting = c->fd >= 0 && (c->connecting || c->received < c->sent || c->finished);
            if (waiting && now - c->lastProgress > kStuckNs) {
                totals_.stuck++;
                totals_.fail("stream " + std::to_string(c->stream) + " stuck: " + std::to_string(c->sent - c->received) +
                             " bytes sent and not echoed for 10 s");
                c->lastProgress = now;
            }
        }
    }

    const Options& options_;
    Totals& totals_;
    std::mt19937_64 rng_;
    uint64_t nextStream_;
    int epoll_ = -1;
    bool finishing_ = false;
    std::vector<Connection*> all_;
};

bool parse(int argc, char** argv, Options& o) {
    int opt;
    while ((opt = getopt(argc, argv, "p:c:d:s:e:t:")) != -1) {
        switch (opt) {
            case 'p': o.port = atoi(optarg); break;
            case 'c': o.connections = atoi(optarg); break;
            case 'd': o.seconds = atof(optarg); break;
            case 's': o.maxSize = size_t(atol(optarg)); break;
            case 'e': o.endingPercent = atof(optarg); break;
            case 't': o.threads = atoi(optarg); break;
            default: return false;
        }
    }
    return o.port > 0 && o.connections > 0 && o.threads > 0 && o.maxSize > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        fprintf(stderr, "usage: soak_client -p PORT [-c connections] [-d seconds] [-s max-bytes] [-e percent] [-t threads]\n");
        return 2;
    }
    Totals totals;
    uint64_t until = nowNs() + uint64_t(options.seconds * 1e9);
    std::vector<std::thread> threads;
    for (int t = 0; t < options.threads; t++) {
        int share = options.connections / options.threads + (t < options.connections % options.threads ? 1 : 0);
        threads.emplace_back([&, t, share] {
            Worker worker(options, totals, share, uint64_t(t) << 40);
            worker.run(until);
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    printf("soak-client: connections=%d seconds=%.0f messages=%llu bytes=%llu fins=%llu resets=%llu reconnects=%llu "
           "stuck=%llu%s%s\n",
           options.connections, options.seconds, (unsigned long long)totals.messages.load(),
           (unsigned long long)totals.bytes.load(), (unsigned long long)totals.fins.load(),
           (unsigned long long)totals.resets.load(), (unsigned long long)totals.reconnects.load(),
           (unsigned long long)totals.stuck.load(), totals.failed ? " FAILED: " : "",
           totals.failed ? totals.failure.c_str() : "");
    return totals.failed ? 1 : 0;
}
