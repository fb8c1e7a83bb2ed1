// Echo server on io_uring, a peer of the epoll floor.
//
//   uring_echo [port [threads]]
//
// Listens on 127.0.0.1 (port 0 picks a free one) and prints "listening on 127.0.0.1:PORT". An accept
// thread hands connections round-robin to the I/O threads, each with a ring of its own, and wakes the
// ring through an eventfd that the ring always has a read queued on. A connection has one request in
// flight: a recv, then sends until all of it has gone back, then the next recv. Each thread submits the
// requests that its completions produced in one io_uring_submit_and_wait. Runs until standard input
// ends; exits 77 when the kernel refuses io_uring.
#include <arpa/inet.h>
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

constexpr size_t BUFFER_SIZE = 16 * 1024;
constexpr unsigned RING_ENTRIES = 4096;
// The low bit of a request's user data tells a send from a recv; 0 is the wake-up read.
constexpr uintptr_t SEND_TAG = 1;

struct Connection {
    explicit Connection(int descriptor) : fd(descriptor) {}
    int fd;
    size_t offset = 0;  // sent so far of the bytes in buffer
    size_t length = 0;
    alignas(8) char buffer[BUFFER_SIZE];
};

struct Worker {
    io_uring ring{};
    int wakeFd = -1;
    uint64_t wakeCount = 0;  // target of the queued eventfd read
    std::mutex handedMutex;
    std::vector<int> handed;  // accepted descriptors not yet taken up by the ring's thread
    std::set<Connection*> live;  // touched by the ring's thread only, and at the final clean-up
};

std::atomic<bool> stopping{false};
std::atomic<long> accepted{0};

io_uring_sqe* nextSqe(io_uring& ring) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    while (sqe == nullptr) {  // the queue is full: hand it to the kernel and take a fresh entry
        io_uring_submit(&ring);
        sqe = io_uring_get_sqe(&ring);
    }
    return sqe;
}

void queueWakeRead(Worker& w) {
    io_uring_sqe* sqe = nextSqe(w.ring);
    io_uring_prep_read(sqe, w.wakeFd, &w.wakeCount, sizeof w.wakeCount, 0);
    io_uring_sqe_set_data(sqe, nullptr);
}

void queueRecv(Worker& w, Connection* c) {
    io_uring_sqe* sqe = nextSqe(w.ring);
    io_uring_prep_recv(sqe, c->fd, c->buffer, sizeof c->buffer, 0);
    io_uring_sqe_set_data(sqe, c);
}

void queueSend(Worker& w, Connection* c) {
    io_uring_sqe* sqe = nextSqe(w.ring);
    io_uring_prep_send(sqe, c->fd, c->buffer + c->offset, c->length - c->offset, MSG_NOSIGNAL);
    io_uring_sqe_set_data(sqe, reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(c) | SEND_TAG));
}

void finish(Worker& w, Connection* c) {
    w.live.erase(c);
    close(c->fd);
    delete c;
}

void takeHanded(Worker& w) {
    std::vector<int> fds;
    {
        std::lock_guard<std::mutex> lock(w.handedMutex);
        fds.swap(w.handed);
    }
    for (int fd : fds) {
        Connection* c = new Connection(fd);
        w.live.insert(c);
        queueRecv(w, c);
    }
    queueWakeRead(w);
}

void received(Worker& w, Connection* c, int result) {
    if (result == -EINTR || result == -EAGAIN) {
        queueRecv(w, c);
    } else if (result <= 0) {
        finish(w, c);
    } else {
        c->offset = 0;
        c->length = size_t(result);
        queueSend(w, c);
    }
}

void sent(Worker& w, Connection* c, int result) {
    if (result == -EINTR || result == -EAGAIN) {
        queueSend(w, c);
    } else if (result <= 0) {
        finish(w, c);
    } else {
        c->offset += size_t(result);
        if (c->offset < c->length) {  // a partial send: the rest goes next
            queueSend(w, c);
        } else {
            queueRecv(w, c);
        }
    }
}

void ioLoop(Worker& w) {
    queueWakeRead(w);
    while (!stopping) {
        io_uring_submit_and_wait(&w.ring, 1);
        unsigned head;
        unsigned seen = 0;
        io_uring_cqe* cqe;
        io_uring_for_each_cqe(&w.ring, head, cqe) {
            seen++;
            uintptr_t data = reinterpret_cast<uintptr_t>(io_uring_cqe_get_data(cqe));
            Connection* c = reinterpret_cast<Connection*>(data & ~SEND_TAG);
            if (c == nullptr) {
                takeHanded(w);
            } else if (data & SEND_TAG) {
                sent(w, c, cqe->res);
            } else {
                received(w, c, cqe->res);
            }
        }
        io_uring_cq_advance(&w.ring, seen);
    }
}

void wake(Worker& w) {
    uint64_t one = 1;
    if (write(w.wakeFd, &one, sizeof one) != sizeof one) {
        perror("eventfd");
    }
}

void acceptLoop(int listener, std::vector<std::unique_ptr<Worker>>& workers) {
    for (size_t next = 0;; next++) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;  // the listener was shut down
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        accepted++;
        Worker& w = *workers[next % workers.size()];
        {
            std::lock_guard<std::mutex> lock(w.handedMutex);
            w.handed.push_back(fd);
        }
        wake(w);
    }
}

// False, with the reason on stderr, when the kernel refuses a ring.
bool openWorker(Worker& w) {
    int result = io_uring_queue_init(RING_ENTRIES, &w.ring, 0);
    if (result < 0) {
        fprintf(stderr, "unavailable: io_uring_queue_init: %s\n", strerror(-result));
        return false;
    }
    w.wakeFd = eventfd(0, EFD_CLOEXEC);
    if (w.wakeFd < 0) {
        perror("eventfd");
        exit(1);
    }
    return true;
}

void closeWorker(Worker& w) {
    io_uring_queue_exit(&w.ring);  // first: it ends the requests that still point into the buffers
    for (Connection* c : w.live) {
        close(c->fd);
        delete c;
    }
    for (int fd : w.handed) {
        close(fd);
    }
    close(w.wakeFd);
}

}  // namespace

int main(int argc, char** argv) {
    int port = argc > 1 ? atoi(argv[1]) : 0;
    int threads = argc > 2 ? atoi(argv[2]) : 2;
    if (threads < 1 || argc > 3) {
        fprintf(stderr, "usage: %s [port [threads]]\n", argv[0]);
        return 2;
    }
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < threads; i++) {
        workers.push_back(std::make_unique<Worker>());
        if (!openWorker(*workers.back())) {
            return 77;
        }
    }
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

    std::vector<std::thread> loops;
    for (auto& w : workers) {
        loops.emplace_back(ioLoop, std::ref(*w));
    }
    std::thread acceptor(acceptLoop, listener, std::ref(workers));
    printf("listening on 127.0.0.1:%d\n", ntohs(address.sin_port));
    fflush(stdout);

    char ignored[256];
    while (read(0, ignored, sizeof ignored) > 0) {
        // serve until standard input ends
    }
    shutdown(listener, SHUT_RDWR);  // wakes the blocked accept
    acceptor.join();
    stopping = true;
    for (auto& w : workers) {
        wake(*w);
    }
    for (std::thread& t : loops) {
        t.join();
    }
    for (auto& w : workers) {
        closeWorker(*w);
    }
    close(listener);
    printf("stopped: %ld connections\n", accepted.load());
    return 0;
}
