// quick-client: a client that is gone before the server looks at it, as
// another local user would try against zeva-host. Run by the tests as
// nobody (setpriv). For each of COUNT connections to 127.0.0.1:PORT it sets
// TCP_DEFER_ACCEPT and TCP_CORK, writes REQUEST padded past 536 bytes (one
// segment of the smallest size every host must take) and closes at once,
// without waiting for any answer. libc only.
//
//   quick-client PORT COUNT REQUEST
//
// REQUEST may hold "\r\n" as the four characters; they are sent as CR LF.
// Exit status 0 when every connection was made and written to.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: quick-client PORT COUNT REQUEST\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int count = std::atoi(argv[2]);
    std::string request;
    for (const char* p = argv[3]; *p; ++p) {
        if (p[0] == '\\' && p[1] == 'r')
            request += '\r', ++p;
        else if (p[0] == '\\' && p[1] == 'n')
            request += '\n', ++p;
        else
            request += *p;
    }
    // The padding goes into a header of its own before the end of the request.
    const std::size_t end = request.find("\r\n\r\n");
    const std::string pad = "X-Pad: " + std::string(600, 'p') + "\r\n";
    request.insert(end == std::string::npos ? request.size() : end + 2, pad);

    int failures = 0;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1, seconds = 5;
        ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
        ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &one, sizeof one);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<uint16_t>(port));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            ++failures;
        ::close(fd);
    }
    return failures == 0 ? 0 : 1;
}
