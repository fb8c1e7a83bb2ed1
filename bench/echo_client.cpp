// Load generator for the echo servers. C connections over loopback TCP; each keeps K messages of S
// bytes in flight (K = 1: ping-pong, send one message, wait until all of it has come back, send the
// next), and every echoed byte is checked. A round trip is one message echoed whole. Connections open in
// batches, each connection's first message echoed before the next batch; then the first W seconds warm
// up, the next D seconds are measured, and the messages still in flight are echoed and checked before
// the connections close.
//
// With -n, a new connection for every round trip: C exchanges at once, each connects, sends one message,
// reads its echo whole, checks it and closes, and the next begins; a round trip's latency runs from its
// connect to the last byte of its echo. To a server on loopback the connections come from 127.0.0.2
// onwards, 64 addresses in turn, so that the client's TIME_WAITs do not bound the rate.
//
//   echo_client -p PORT [-c connections] [-s bytes] [-k in-flight] [-d seconds] [-w seconds]
//               [-t threads] [-a address] [-P server-pid] [-n]
//
// Prints one line: "result connections=.. size=.. in_flight=.. threads=.. seconds=.. connect_s=..
// round_trips=.. rate=.. p50_us=.. p99_us=.. stalled=..", with " server_cpu_us_per_rt=.." when -P
// names the server: its user and system time (all threads) over the measured window per round trip.
// round_trips counts the messages completed in the window, and the latencies are theirs; rate is the
// bytes echoed in the window over the message size, per second, so that a point whose round trips take
// longer than the window (10000 connections of 64 KiB) still gets its throughput.
// Exits 1 when a byte differs or the server closes a connection; 2 on bad arguments or when it cannot
// connect; 3 when the figures were measured but some connection completed no round trip in the window.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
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
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
    const char* address = "127.0.0.1";
    int port = 0;
    int connections = 1;
    size_t size = 64;
    int inFlight = 1;
    double seconds = 5;
    double warmup = 1;
    int threads = 1;
    long serverPid = 0;
    bool connectionPerRoundTrip = false;
};

uint64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

void sleepUntil(uint64_t ns) {
    timespec ts{time_t(ns / 1000000000u), long(ns % 1000000000u)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// Byte k of message `round` on connection `conn` is base[k] + shift(conn, round): it differs between
// rounds and connections, so a server that mixes up connections or returns stale data is caught.
std::vector<uint8_t> patternBase(size_t size) {
    std::vector<uint8_t> base(size);
    for (size_t k = 0; k < size; k++) {
        base[k] = uint8_t(k * 7 + (k >> 8) * 3 + 1);
    }
    return base;
}

uint8_t patternShift(int conn, uint64_t round) {
    return uint8_t(round * 13 + unsigned(conn) * 101);
}

// Adds shift to each of the eight bytes of x without carries between them.
uint64_t addToBytes(uint64_t x, uint8_t shift) {
    const uint64_t high = 0x8080808080808080u;
    uint64_t y = 0x0101010101010101u * shift;
    return ((x & ~high) + (y & ~high)) ^ ((x ^ y) & high);
}

// Eight bytes at a time: 64 KiB messages are checked without the client becoming the bottleneck.
void writePattern(uint8_t* out, const uint8_t* base, size_t n, uint8_t shift) {
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        uint64_t word;
        memcpy(&word, base + k, 8);
        word = addToBytes(word, shift);
        memcpy(out + k, &word, 8);
    }
    for (; k < n; k++) {
        out[k] = uint8_t(base[k] + shift);
    }
}

// Index of the first byte of in that differs from the pattern, n when none does.
size_t firstMismatch(const uint8_t* in, const uint8_t* base, size_t n, uint8_t shift) {
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        uint64_t got, want;
        memcpy(&got, in + k, 8);
        memcpy(&want, base + k, 8);
        if (got != addToBytes(want, shift)) {
            break;
        }
    }
    for (; k < n; k++) {
        if (in[k] != uint8_t(base[k] + shift)) {
            return k;
        }
    }
    return n;
}

struct Connection {
    int fd = -1;
    int index = 0;
    uint64_t sendRound = 0;  // the message being sent, sendOffset bytes of it gone
    size_t sendOffset = 0;
    uint64_t recvRound = 0;  // the message being echoed, recvOffset bytes of it back
    size_t recvOffset = 0;
    uint64_t bytesSent = 0;
    uint64_t bytesReceived = 0;
    std::vector<uint64_t> startedAt;  // per message in flight, indexed by round modulo in-flight
    bool wantsOutput = false;
    uint64_t measured = 0;  // round trips completed inside the measured window
};

struct Run {
    Options options;
    std::vector<uint8_t> base;
    uint64_t measureFrom = 0;
    uint64_t measureUntil = 0;
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::string failure;

    void fail(const Connection& c, const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!failed.exchange(true)) {
            failure = "connection " + std::to_string(c.index) + ", round " + std::to_string(c.recvRound) + ": " + what;
        }
    }
};

class Worker {
public:
    Worker(Run& run, std::vector<Connection*> connections)
        : run_(run), connections_(std::move(connections)), scratch_(65536) {}

    void operator()() {
        epoll_ = epoll_create1(0);
        for (Connection* c : connections_) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.ptr = c;
            epoll_ctl(epoll_, EPOLL_CTL_ADD, c->fd, &event);
            flush(*c);
        }
        while (!run_.failed && nowNs() < run_.measureUntil) {
            serve();
        }
        // No new messages; the ones in flight come back and are checked before the connections close,
        // so no server sees a reset in the middle of an echo.
        draining_ = true;
        uint64_t giveUp = run_.measureUntil + 10000000000u;
        while (!run_.failed && !drained() && nowNs() < giveUp) {
            serve();
        }
        close(epoll_);
    }

    std::vector<uint32_t> latencies;  // nanoseconds, round trips completed in the measured window
    uint64_t bytesInWindow = 0;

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

    void serve() {
        epoll_event events[64];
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

    bool drained() const {
        for (const Connection* c : connections_) {
            if (c->bytesReceived < c->bytesSent || c->sendOffset > 0) {
                return false;
            }
        }
        return true;
    }

    bool mayStart(const Connection& c, uint64_t round) const {
        return !draining_ && round < c.recvRound + uint64_t(run_.options.inFlight);
    }

    // Fills scratch with the bytes still to send, across message boundaries, up to the in-flight limit.
    size_t fillScratch(const Connection& c) {
        size_t size = run_.options.size;
        size_t filled = 0;
        uint64_t round = c.sendRound;
        size_t offset = c.sendOffset;
        while (filled < scratch_.size() && (offset > 0 || mayStart(c, round))) {
            size_t n = std::min(size - offset, scratch_.size() - filled);
            writePattern(scratch_.data() + filled, run_.base.data() + offset, n, patternShift(c.index, round));
            filled += n;
            offset += n;
            if (offset == size) {
                round++;
                offset = 0;
            }
        }
        return filled;
    }

    void advanceSent(Connection& c, size_t n, uint64_t now) {
        size_t size = run_.options.size;
        c.bytesSent += n;
        while (n > 0) {
            if (c.sendOffset == 0) {
                c.startedAt[c.sendRound % c.startedAt.size()] = now;
            }
            size_t step = std::min(n, size - c.sendOffset);
            c.sendOffset += step;
            n -= step;
            if (c.sendOffset == size) {
                c.sendRound++;
                c.sendOffset = 0;
            }
        }
    }

    void flush(Connection& c) {
        for (;;) {
            size_t pending = fillScratch(c);
            if (pending == 0) {
                setOutputWanted(c, false);
                return;
            }
            ssize_t n = send(c.fd, scratch_.data(), pending, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && errno == EAGAIN) {
                setOutputWanted(c, true);
                return;
            }
            if (n < 0) {
                run_.fail(c, std::string("send: ") + strerror(errno));
                return;
            }
            advanceSent(c, size_t(n), nowNs());
        }
    }

    void complete(Connection& c, uint64_t now) {
        uint64_t started = c.startedAt[c.recvRound % c.startedAt.size()];
        if (now >= run_.measureFrom && now <= run_.measureUntil) {
            latencies.push_back(uint32_t(std::min<uint64_t>(now - started, UINT32_MAX)));
            c.measured++;
        }
        c.recvRound++;
        c.recvOffset = 0;
    }

    // Checks n echoed bytes against the messages they belong to; false (and the run failed) on a mismatch.
    bool check(Connection& c, const uint8_t* in, size_t n, uint64_t now) {
        size_t size = run_.options.size;
        while (n > 0) {
            size_t step = std::min(n, size - c.recvOffset);
            uint8_t shift = patternShift(c.index, c.recvRound);
            size_t bad = firstMismatch(in, run_.base.data() + c.recvOffset, step, shift);
            if (bad < step) {
                run_.fail(c, "byte " + std::to_string(c.recvOffset + bad) + " differs");
                return false;
            }
            in += step;
            n -= step;
            c.recvOffset += step;
            if (c.recvOffset == size) {
                complete(c, now);
            }
        }
        return true;
    }

    void receive(Connection& c) {
        uint8_t in[65536];
        for (;;) {
            ssize_t n = recv(c.fd, in, sizeof in, 0);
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
                break;
            }
            if (c.bytesReceived + uint64_t(n) > c.bytesSent) {
                run_.fail(c, "received bytes that were not sent yet");
                return;
            }
            c.bytesReceived += uint64_t(n);
            uint64_t now = nowNs();
            if (now >= run_.measureFrom && now <= run_.measureUntil) {
                bytesInWindow += uint64_t(n);
            }
            if (!check(c, in, size_t(n), now)) {
                return;
            }
        }
        flush(c);
    }

    Run& run_;
    std::vector<Connection*> connections_;
    std::vector<uint8_t> scratch_;
    int epoll_ = -1;
    bool draining_ = false;
};

bool parse(int argc, char** argv, Options& o) {
    int opt;
    while ((opt = getopt(argc, argv, "a:p:c:s:k:d:w:t:P:n")) != -1) {
        switch (opt) {
        case 'a': o.address = optarg; break;
        case 'p': o.port = atoi(optarg); break;
        case 'c': o.connections = atoi(optarg); break;
        case 's': o.size = size_t(atol(optarg)); break;
        case 'k': o.inFlight = atoi(optarg); break;
        case 'd': o.seconds = atof(optarg); break;
        case 'w': o.warmup = atof(optarg); break;
        case 't': o.threads = atoi(optarg); break;
        case 'P': o.serverPid = atol(optarg); break;
        case 'n': o.connectionPerRoundTrip = true; break;
        default: return false;
        }
    }
    return optind == argc && o.port > 0 && o.connections > 0 && o.size > 0 && o.inFlight > 0 && o.seconds > 0 &&
           o.warmup >= 0 && o.threads > 0 && o.serverPid >= 0;
}

// User plus system time of every thread of the process, in clock ticks; -1 when it cannot be read.
long long processCpuTicks(long pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(file, stat)) {
        return -1;
    }
    // The command name may hold spaces and parentheses: the fields are counted after its last ')'.
    size_t end = stat.rfind(')');
    if (end == std::string::npos) {
        return -1;
    }
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    long long utime = -1, stime = -1;
    for (int i = 3; fields >> field && i <= 15; i++) {
        if (i == 14) {
            utime = atoll(field.c_str());
        } else if (i == 15) {
            stime = atoll(field.c_str());
        }
    }
    return utime < 0 || stime < 0 ? -1 : utime + stime;
}

// Up to the hard limit: 10000 connections need more descriptors than the usual soft limit.
void raiseDescriptorLimit() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Loopback source addresses that the -n load spreads its connections over. It closes first, so each
// connection it makes leaves a TIME_WAIT behind; at ten thousand a second one address's ephemeral ports
// are all taken within seconds, and connect() then spends the client's CPU searching them.
constexpr uint32_t LOOPBACK_SOURCES = 64;

// 127.0.0.2 onwards for the n-th connection to a server on loopback; INADDR_ANY (the system's choice)
// for any other server.
in_addr_t sourceFor(const sockaddr_in& server, uint64_t n) {
    if ((ntohl(server.sin_addr.s_addr) >> 24) != 127) {
        return htonl(INADDR_ANY);
    }
    return htonl((127u << 24) | uint32_t(2 + n % LOOPBACK_SOURCES));
}

// A non-blocking connect from source (INADDR_ANY: any), the port chosen at connect.
int startConnect(const sockaddr_in& address, in_addr_t source = htonl(INADDR_ANY)) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    if (source != htonl(INADDR_ANY)) {
        int one = 1;
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = source;
        if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            close(fd);
            return -1;
        }
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits until every descriptor of the batch has connected; false on an error or after 30 s.
bool awaitConnected(std::vector<pollfd>& batch) {
    uint64_t deadline = nowNs() + 30000000000u;
    size_t waiting = batch.size();
    while (waiting > 0) {
        uint64_t now = nowNs();
        if (now >= deadline) {
            errno = ETIMEDOUT;
            return false;
        }
        int ready = poll(batch.data(), batch.size(), int((deadline - now) / 1000000u) + 1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return false;
        }
        for (pollfd& p : batch) {
            if (p.fd < 0 || p.revents == 0) {
                continue;
            }
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                errno = error;
                return false;
            }
            p.fd = -p.fd - 1;  // connected: poll skips negative descriptors
            waiting--;
        }
    }
    return true;
}

// Sends message 0 on every connection of the batch and checks its echo: the next batch connects only
// once the server has accepted this one (no accept queue overflows, no SYN retried a second later),
// and the measurement starts with every connection registered by the server.
bool prime(Run& run, Connection* batch, size_t count, std::string& why) {
    size_t size = run.options.size;
    std::vector<uint8_t> buffer(std::max<size_t>(size, 65536));
    uint64_t deadline = nowNs() + 30000000000u;
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<Connection*> waiting;
        for (size_t i = 0; i < count; i++) {
            Connection& c = batch[i];
            if (c.bytesReceived < size) {
                short events = short((c.bytesSent < size ? POLLOUT : 0) | (c.bytesReceived < c.bytesSent ? POLLIN : 0));
                fds.push_back(pollfd{c.fd, events, 0});
                waiting.push_back(&c);
            }
        }
        if (fds.empty()) {
            break;
        }
        if (nowNs() >= deadline) {
            why = std::to_string(fds.size()) + " connections had no first echo within 30 s";
            return false;
        }
        if (poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) {
            why = std::string("poll: ") + strerror(errno);
            return false;
        }
        for (size_t i = 0; i < fds.size(); i++) {
            Connection& c = *waiting[i];
            uint8_t shift = patternShift(c.index, 0);
            if (fds[i].revents & POLLOUT) {
                size_t n = size - size_t(c.bytesSent);
                writePattern(buffer.data(), run.base.data() + c.bytesSent, n, shift);
                ssize_t sent = send(c.fd, buffer.data(), n, MSG_NOSIGNAL);
                c.bytesSent += sent > 0 ? uint64_t(sent) : 0;
            }
            if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) {
                ssize_t n = recv(c.fd, buffer.data(), size_t(c.bytesSent - c.bytesReceived), 0);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    why = "connection " + std::to_string(c.index) + " closed before its first echo";
                    return false;
                }
                if (n > 0 && firstMismatch(buffer.data(), run.base.data() + c.bytesReceived, size_t(n), shift) <
                                 size_t(n)) {
                    run.fail(c, "the first echo differs");
                    return false;
                }
                c.bytesReceived += n > 0 ? uint64_t(n) : 0;
            }
        }
    }
    for (size_t i = 0; i < count; i++) {
        batch[i].sendRound = batch[i].recvRound = 1;
    }
    return true;
}

// Connects in batches no larger than the servers' accept backlog, each primed before the next.
bool serverAddress(const Options& o, sockaddr_in& address, std::string& why) {
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(o.port));
    if (inet_pton(AF_INET, o.address, &address.sin_addr) != 1) {
        why = std::string("bad address ") + o.address;
        return false;
    }
    return true;
}

bool connectAll(Run& run, std::vector<Connection>& connections, std::string& why) {
    const Options& o = run.options;
    sockaddr_in address;
    if (!serverAddress(o, address, why)) {
        return false;
    }
    const size_t batchSize = 256;
    int one = 1;
    for (size_t first = 0; first < connections.size(); first += batchSize) {
        size_t count = std::min(connections.size() - first, batchSize);
        std::vector<pollfd> batch;
        for (size_t i = first; i < first + count; i++) {
            connections[i].fd = startConnect(address);
            if (connections[i].fd < 0) {
                why = std::string("connect: ") + strerror(errno);
                return false;
            }
            setsockopt(connections[i].fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            batch.push_back(pollfd{connections[i].fd, POLLOUT, 0});
        }
        if (!awaitConnected(batch)) {
            why = std::string("connect: ") + strerror(errno);
            return false;
        }
        if (!prime(run, &connections[first], count, why)) {
            return false;
        }
    }
    return true;
}

// The -n load: exchanges that each connect, send one message, read its echo whole, check it and close.
class Cycler {
public:
    Cycler(Run& run, const sockaddr_in& address, std::vector<int> slots)
        : run_(run), address_(address), exchanges_(slots.size()), buffer_(std::max<size_t>(run.options.size, 65536)) {
        for (size_t i = 0; i < slots.size(); i++) {
            exchanges_[i].connection.index = slots[i];
        }
    }

    void operator()() {
        epoll_ = epoll_create1(0);
        for (Exchange& e : exchanges_) {
            begin(e);
        }
        while (!run_.failed && active_ > 0) {
            serve();
        }
        for (Exchange& e : exchanges_) {
            if (e.connection.fd >= 0) {
                close(e.connection.fd);
            }
        }
        close(epoll_);
    }

    std::vector<uint32_t> latencies;  // nanoseconds, round trips completed in the measured window
    uint64_t bytesChecked = 0;        // every byte echoed back as sent, on every connection

    int stalled() const {
        int none = 0;
        for (const Exchange& e : exchanges_) {
            none += e.connection.measured == 0 ? 1 : 0;
        }
        return none;
    }

private:
    struct Exchange {
        Connection connection;  // recvRound counts the exchanges of this slot; bytesSent and bytesReceived the current one's
        uint64_t startedAt = 0;
    };

    void begin(Exchange& e) {
        Connection& c = e.connection;
        if (nowNs() >= run_.measureUntil) {
            c.fd = -1;
            return;
        }
        c.bytesSent = c.bytesReceived = 0;
        e.startedAt = nowNs();
        c.fd = startConnect(address_, sourceFor(address_, connects_++));
        if (c.fd < 0) {
            run_.fail(c, std::string("connect: ") + strerror(errno));
            return;
        }
        int one = 1;
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        epoll_event event{};
        event.events = EPOLLOUT;
        event.data.ptr = &e;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &event);
        active_++;
    }

    void serve() {
        epoll_event events[64];
        int n = epoll_wait(epoll_, events, 64, 100);
        for (int i = 0; i < n && !run_.failed; i++) {
            Exchange& e = *static_cast<Exchange*>(events[i].data.ptr);
            if (e.connection.bytesSent < run_.options.size) {
                send(e);
            } else {
                receive(e);
            }
        }
    }

    void send(Exchange& e) {
        Connection& c = e.connection;
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            run_.fail(c, std::string("connect: ") + strerror(error));
            return;
        }
        size_t size = run_.options.size;
        writePattern(buffer_.data(), run_.base.data() + c.bytesSent, size - c.bytesSent,
                     patternShift(c.index, c.recvRound));
        ssize_t n = ::send(c.fd, buffer_.data(), size - c.bytesSent, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            run_.fail(c, std::string("send: ") + strerror(errno));
            return;
        }
        c.bytesSent += n > 0 ? uint64_t(n) : 0;
        if (c.bytesSent == size) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.ptr = &e;
            epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &event);
        }
    }

    void receive(Exchange& e) {
        Connection& c = e.connection;
        size_t size = run_.options.size;
        ssize_t n = recv(c.fd, buffer_.data(), size - c.bytesReceived, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        if (n <= 0) {
            run_.fail(c, n == 0 ? "closed by the server" : std::string("recv: ") + strerror(errno));
            return;
        }
        uint8_t shift = patternShift(c.index, c.recvRound);
        size_t bad = firstMismatch(buffer_.data(), run_.base.data() + c.bytesReceived, size_t(n), shift);
        if (bad < size_t(n)) {
            run_.fail(c, "byte " + std::to_string(c.bytesReceived + bad) + " differs");
            return;
        }
        c.bytesReceived += uint64_t(n);
        bytesChecked += uint64_t(n);
        if (c.bytesReceived == size) {
            finish(e);
        }
    }

    void finish(Exchange& e) {
        Connection& c = e.connection;
        uint64_t now = nowNs();
        if (now >= run_.measureFrom && now <= run_.measureUntil) {
            latencies.push_back(uint32_t(std::min<uint64_t>(now - e.startedAt, UINT32_MAX)));
            c.measured++;
        }
        close(c.fd);
        active_--;
        c.recvRound++;
        begin(e);
    }

    Run& run_;
    sockaddr_in address_;
    std::vector<Exchange> exchanges_;
    std::vector<uint8_t> buffer_;
    int epoll_ = -1;
    int active_ = 0;
    uint64_t connects_ = 0;
};

double percentileUs(std::vector<uint32_t>& samples, double q) {
    if (samples.empty()) {
        return 0;
    }
    auto at = samples.begin() + ptrdiff_t(q * double(samples.size() - 1));
    std::nth_element(samples.begin(), at, samples.end());
    return *at / 1000.0;
}

// What a load measured: the latencies and round trips of the window, the slots that completed none,
// and the server's CPU ticks at the window's ends.
struct Measured {
    std::vector<uint32_t> latencies;
    double roundTrips = 0;
    int stalled = 0;
    uint64_t bytesChecked = 0;
    double connectSeconds = 0;
    long long cpuFrom = 0;
    long long cpuUntil = 0;
};

// Runs each worker on a thread of its own from now, sampling the server's CPU over the measured window.
template <typename W>
void runWorkers(Run& run, std::vector<W>& workers, Measured& m) {
    uint64_t start = nowNs();
    run.measureFrom = start + uint64_t(run.options.warmup * 1e9);
    run.measureUntil = run.measureFrom + uint64_t(run.options.seconds * 1e9);
    std::vector<std::thread> threads;
    for (W& w : workers) {
        threads.emplace_back(std::ref(w));
    }
    if (run.options.serverPid > 0) {
        sleepUntil(run.measureFrom);
        m.cpuFrom = processCpuTicks(run.options.serverPid);
        sleepUntil(run.measureUntil);
        m.cpuUntil = processCpuTicks(run.options.serverPid);
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (W& w : workers) {
        m.latencies.insert(m.latencies.end(), w.latencies.begin(), w.latencies.end());
    }
}

// Ping-pong or pipelined on connections opened first; false (why set) when they cannot connect.
bool onOpenConnections(Run& run, Measured& m, std::string& why) {
    const Options& o = run.options;
    std::vector<Connection> connections(size_t(o.connections));
    for (int i = 0; i < o.connections; i++) {
        connections[size_t(i)].index = i;
        connections[size_t(i)].startedAt.resize(size_t(o.inFlight));
    }
    uint64_t connectStart = nowNs();
    if (!connectAll(run, connections, why)) {
        return false;
    }
    m.connectSeconds = double(nowNs() - connectStart) / 1e9;
    std::vector<Worker> workers;
    for (int t = 0; t < o.threads; t++) {
        std::vector<Connection*> mine;
        for (size_t i = size_t(t); i < connections.size(); i += size_t(o.threads)) {
            mine.push_back(&connections[i]);
        }
        workers.emplace_back(run, std::move(mine));
    }
    runWorkers(run, workers, m);
    uint64_t bytesInWindow = 0;
    for (Worker& w : workers) {
        bytesInWindow += w.bytesInWindow;
    }
    m.roundTrips = double(bytesInWindow) / double(o.size);
    for (Connection& c : connections) {
        m.stalled += c.measured == 0 ? 1 : 0;
        m.bytesChecked += c.bytesReceived;
        close(c.fd);
    }
    return true;
}

// A new connection for every round trip (-n).
bool onNewConnections(Run& run, Measured& m, std::string& why) {
    const Options& o = run.options;
    sockaddr_in address;
    if (!serverAddress(o, address, why)) {
        return false;
    }
    std::vector<Cycler> cyclers;
    for (int t = 0; t < o.threads; t++) {
        std::vector<int> slots;
        for (int i = t; i < o.connections; i += o.threads) {
            slots.push_back(i);
        }
        cyclers.emplace_back(run, address, std::move(slots));
    }
    runWorkers(run, cyclers, m);
    m.roundTrips = double(m.latencies.size());
    for (Cycler& c : cyclers) {
        m.stalled += c.stalled();
        m.bytesChecked += c.bytesChecked;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Run run;
    Options& o = run.options;
    if (!parse(argc, argv, o)) {
        fprintf(stderr, "usage: %s -p port [-c connections] [-s bytes] [-k in-flight] [-d seconds] [-w seconds] "
                        "[-t threads] [-a address] [-P server-pid] [-n]\n", argv[0]);
        return 2;
    }
    if (o.serverPid > 0 && processCpuTicks(o.serverPid) < 0) {
        fprintf(stderr, "cannot read the CPU time of process %ld\n", o.serverPid);
        return 2;
    }
    o.threads = std::min(o.threads, o.connections);
    run.base = patternBase(o.size);
    raiseDescriptorLimit();

    Measured m;
    std::string why;
    bool connected = o.connectionPerRoundTrip ? onNewConnections(run, m, why) : onOpenConnections(run, m, why);
    if (!connected && !run.failed) {
        fprintf(stderr, "cannot connect to %s:%d: %s\n", o.address, o.port, why.c_str());
        return 2;
    }
    if (connected) {
        double p50 = percentileUs(m.latencies, 0.50);
        double p99 = percentileUs(m.latencies, 0.99);
        printf("result connections=%d size=%zu in_flight=%d threads=%d seconds=%g connect_s=%.3f round_trips=%zu "
               "rate=%.0f p50_us=%.1f p99_us=%.1f stalled=%d",
               o.connections, o.size, o.inFlight, o.threads, o.seconds, m.connectSeconds, m.latencies.size(),
               m.roundTrips / o.seconds, p50, p99, m.stalled);
        if (o.serverPid > 0) {
            if (m.cpuFrom < 0 || m.cpuUntil < 0 || m.roundTrips == 0) {
                printf(" server_cpu_us_per_rt=nan");
            } else {
                double cpuUs = double(m.cpuUntil - m.cpuFrom) * 1e6 / double(sysconf(_SC_CLK_TCK));
                printf(" server_cpu_us_per_rt=%.2f", cpuUs / m.roundTrips);
            }
        }
        printf("\n");
    }
    if (run.failed) {
        fprintf(stderr, "echo mismatch: %s\n", run.failure.c_str());
        return 1;
    }
    if (m.stalled > 0) {
        fprintf(stderr, "%d of %d connections completed no round trip while measured\n", m.stalled, o.connections);
        return 3;
    }
    printf("pass: %d connections, %llu messages of %zu B echoed, %llu bytes, each as sent\n", o.connections,
           (unsigned long long)(m.bytesChecked / o.size), o.size, (unsigned long long)m.bytesChecked);
    return 0;
}
