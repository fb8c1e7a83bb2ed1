// Check of the servers' short writes: floods one connection whose receive buffer is kept small and
// which starts reading only after a pause, so that the server's socket fills and its writes come out
// short; everything must still come back whole and in order.
//
//   flood_check http PORT REQUESTS   pipelines REQUESTS requests; expects as many fixed responses
//   flood_check echo PORT BYTES      sends BYTES of a pattern that does not repeat within a buffer;
//                                    expects them back
//
// Exits 0 when all arrived intact, 1 with the offset of the first wrong byte otherwise.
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

std::string repeated(const char* text, long count) {
    std::string out;
    for (long i = 0; i < count; i++) {
        out += text;
    }
    return out;
}

// Bytes whose period (65521, a prime) exceeds any server's buffer, so a write from a wrong offset shows.
std::string pattern(long length) {
    std::string out(size_t(length), '\0');
    for (long i = 0; i < length; i++) {
        out[size_t(i)] = char((i % 65521) * 131 >> 8);
    }
    return out;
}

// True when exactly what is expected arrives.
bool verify(int fd, const std::string& expected) {
    size_t received = 0;
    char buffer[1500];
    while (received < expected.size()) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            fprintf(stderr, "%zu of %zu bytes, then %s\n", received, expected.size(),
                    n == 0 ? "end of stream" : strerror(errno));
            return false;
        }
        for (ssize_t i = 0; i < n; i++, received++) {
            if (buffer[i] != expected[received]) {
                fprintf(stderr, "byte %zu of %zu differs\n", received, expected.size());
                return false;
            }
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool http = argc == 4 && strcmp(argv[1], "http") == 0;
    if (argc != 4 || (!http && strcmp(argv[1], "echo") != 0)) {
        fprintf(stderr, "usage: %s http|echo PORT COUNT\n", argv[0]);
        return 2;
    }
    long count = atol(argv[3]);
    std::string out = http ? repeated(REQUEST, count) : pattern(count);
    std::string expected = http ? repeated(RESPONSE, count) : out;
    int fd = connectSmall(atoi(argv[2]));
    std::thread sender([&] { sendAll(fd, out); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // lets the server's socket fill
    bool intact = verify(fd, expected);
    shutdown(fd, SHUT_RDWR);  // a sender still blocked gives up
    sender.join();
    close(fd);
    return intact ? 0 : 1;
}
