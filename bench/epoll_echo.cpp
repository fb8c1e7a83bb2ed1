// The floor of the benchmark: a plain C++ echo server on edge-triggered epoll.
//
//   epoll_echo [port [threads [shared]]]
//
// Listens on 127.0.0.1 (port 0 picks a free one) and prints "listening on 127.0.0.1:PORT". An accept
// thread hands connections round-robin to the I/O threads, each with an epoll set of its own; with
// "shared", all I/O threads wait on one epoll set and a mutex per connection keeps two threads from
// serving it at once. Runs until standard input ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

constexpr size_t BUFFER_SIZE = 16 * 1024;

struct Connection {
    explicit Connection(int descriptor) : fd(descriptor) {}
    int fd;
    size_t offset = 0;  // echoed so far of the bytes in buffer
    size_t length = 0;
    std::mutex mutex;  // the shared shape only
    char buffer[BUFFER_SIZE];
};

std::atomic<bool> stopping{false};
std::atomic<long> accepted{0};
std::mutex liveMutex;
std::set<Connection*> live;  // for the final clean-up only
std::mutex poolMutex;
std::vector<Connection*> pool;  // finished records of the shared shape, for reuse

// Echoes until the socket would block either way; false when the connection is finished.
bool serve(Connection& c) {
    for (;;) {
        while (c.offset < c.length) {
            ssize_t n = write(c.fd, c.buffer + c.offset, c.length - c.offset);
            if (n > 0) {
                c.offset += size_t(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return n < 0 && errno == EAGAIN;  // resumed by the next EPOLLOUT edge
            }
        }
        ssize_t n = read(c.fd, c.buffer, sizeof c.buffer);
        if (n > 0) {
            c.offset = 0;
            c.length = size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return n < 0 && errno == EAGAIN;  // resumed by the next EPOLLIN edge
        }
    }
}

void finish(Connection* c) {
    {
        std::lock_guard<std::mutex> lock(liveMutex);
        live.erase(c);
    }
    close(c->fd);  // also leaves the epoll set
    delete c;
}

void ioLoop(int epollFd) {
    epoll_event events[64];
    while (!stopping) {
        int n = epoll_wait(epollFd, events, 64, 100);
        for (int i = 0; i < n; i++) {
            Connection* c = static_cast<Connection*>(events[i].data.ptr);
            if (!serve(*c)) {
                finish(c);
            }
        }
    }
}

// The shared shape: another thread may still hold an event of a finished connection, so its record
// is kept, marked by fd -1, and reused by a later accept instead of being freed.
void ioLoopShared(int epollFd) {
    epoll_event events[64];
    while (!stopping) {
        int n = epoll_wait(epollFd, events, 64, 100);
        for (int i = 0; i < n; i++) {
            Connection* c = static_cast<Connection*>(events[i].data.ptr);
            std::unique_lock<std::mutex> lock(c->mutex);
            if (c->fd >= 0 && !serve(*c)) {
                close(c->fd);
                c->fd = -1;
                lock.unlock();
                std::lock_guard<std::mutex> poolLock(poolMutex);
                pool.push_back(c);
            }
        }
    }
}

Connection* newConnection(int fd) {
    Connection* c = new Connection(fd);
    std::lock_guard<std::mutex> lock(liveMutex);
    live.insert(c);
    return c;
}

Connection* reusedConnection(int fd) {
    Connection* c = nullptr;
    {
        std::lock_guard<std::mutex> lock(poolMutex);
        if (pool.empty()) {
            return newConnection(fd);
        }
        c = pool.back();
        pool.pop_back();
    }
    std::lock_guard<std::mutex> lock(c->mutex);
    c->fd = fd;
    c->offset = 0;
    c->length = 0;
    return c;
}

void acceptLoop(int listener, const std::vector<int>& epollFds, Connection* (*obtain)(int)) {
    for (size_t next = 0;; next++) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;  // the listener was shut down
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Connection* c = obtain(fd);
        accepted++;
        epoll_event event{};
        event.events = EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP;
        event.data.ptr = c;
        epoll_ctl(epollFds[next % epollFds.size()], EPOLL_CTL_ADD, fd, &event);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int port = argc > 1 ? atoi(argv[1]) : 0;
    int threads = argc > 2 ? atoi(argv[2]) : 2;
    bool shared = argc > 3 && strcmp(argv[3], "shared") == 0;
    if (threads < 1 || (argc > 3 && !shared) || argc > 4) {
        fprintf(stderr, "usage: %s [port [threads [shared]]]\n", argv[0]);
        return 2;
    }
    // A peer that closes while its echo is being written must cost an EPIPE, not the process.
    signal(SIGPIPE, SIG_IGN);
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1024) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        perror("listen");
        return 1;
    }

    std::vector<int> epollFds;
    std::vector<std::thread> workers;
    for (int i = 0; i < (shared ? 1 : threads); i++) {
        epollFds.push_back(epoll_create1(0));
    }
    for (int i = 0; i < threads; i++) {
        if (shared) {
            workers.emplace_back(ioLoopShared, epollFds[0]);
        } else {
            workers.emplace_back(ioLoop, epollFds[size_t(i)]);
        }
    }
    std::thread acceptor(acceptLoop, listener, std::cref(epollFds), shared ? reusedConnection : newConnection);
    printf("listening on 127.0.0.1:%d\n", ntohs(address.sin_port));
    fflush(stdout);

    char ignored[256];
    while (read(0, ignored, sizeof ignored) > 0) {
        // serve until standard input ends
    }
    shutdown(listener, SHUT_RDWR);  // wakes the blocked accept
    acceptor.join();
    stopping = true;
    for (std::thread& t : workers) {
        t.join();
    }
    for (Connection* c : live) {
        if (c->fd >= 0) {
            close(c->fd);
        }
        delete c;
    }
    for (int fd : epollFds) {
        close(fd);
    }
    close(listener);
    printf("stopped: %ld connections\n", accepted.load());
    return 0;
}
