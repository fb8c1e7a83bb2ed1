// Check of the HTTP responders' short writes: pipelines many requests on one connection whose receive
// buffer is kept small and which starts reading only after a pause, so that the server's socket fills
// and its writes come out short; every response must still come back whole and in order.
//
//   http_flood PORT [requests]
//
// Exits 0 when all responses arrived intact, 1 with the offset of the first wrong byte otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

const char REQUEST[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: flood\r\n\r\n";
const char RESPONSE[] = "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nContent-Type: text/plain\r\n\r\nHello, world!";

bool sendAll(int fd, const std::string& data) {
    for (size_t sent = 0; sent < data.size();) {
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += size_t(n);
    }
    return true;
}

int connectSmall(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;  // set before connecting: it fixes the window and stops the kernel's autotuning
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        perror("connect");
        exit(1);
    }
    return fd;
}

// True when the responses to COUNT requests arrive, each byte as expected.
bool verify(int fd, long count) {
    const size_t period = sizeof RESPONSE - 1;
    const size_t total = period * size_t(count);
    size_t received = 0;
    char buffer[1500];
    while (received < total) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            fprintf(stderr, "%zu of %zu response bytes, then %s\n", received, total,
                    n == 0 ? "end of stream" : strerror(errno));
            return false;
        }
        for (ssize_t i = 0; i < n; i++, received++) {
            if (buffer[i] != RESPONSE[received % period]) {
                fprintf(stderr, "response byte %zu differs\n", received);
                return false;
            }
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s PORT [requests]\n", argv[0]);
        return 2;
    }
    int fd = connectSmall(atoi(argv[1]));
    long count = argc > 2 ? atol(argv[2]) : 100000;
    std::string requests;
    for (long i = 0; i < count; i++) {
        requests += REQUEST;
    }
    std::thread sender([&] { sendAll(fd, requests); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // lets the server's socket fill
    bool intact = verify(fd, count);
    shutdown(fd, SHUT_RDWR);  // a sender still blocked gives up
    sender.join();
    close(fd);
    return intact ? 0 : 1;
}
