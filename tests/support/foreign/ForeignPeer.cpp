// foreign-peer: what another local user can do to the user's markers and to
// VAziv's port, run by the tests as that user (setpriv to nobody). It plants
// folders, symlinks and lock files, holds the locks, listens on a loopback
// port and records every byte any connection sends it. libc only, so that
// any user can run it from the build folder.
//
//   foreign-peer [--mkdir DIR]... [--symlink LINK=TARGET]... [--lock FILE]...
//                [--listen 127.0.0.1|0.0.0.0|::] [--port N] [--no-accept]
//                [--record FILE]
//
// Prints "ready" once everything is in place. Reads commands from stdin:
// "close" accepts what is queued (unless --no-accept), closes the listener
// (accepted connections stay) and answers "closed"; "accepted" accepts what
// is queued (unless --no-accept) and answers "accepted N", N the
// connections taken so far. At the end of stdin it accepts what is still
// queued, records what is still unread, and exits 0. Any failure: a message
// on stderr and status 1.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "foreign-peer: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

int g_record = -1;
std::vector<int> g_connections;
int g_accepted = 0;

void record(const char* data, ssize_t n) {
    if (g_record >= 0 && n > 0 && ::write(g_record, data, std::size_t(n)) != n)
        die("write the record");
}

// Reads what a connection has; false once it is closed.
bool readSome(int fd) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            record(buf, n);
            continue;
        }
        return !(n == 0 || (errno != EAGAIN && errno != EINTR));
    }
}

void acceptAll(int listenFd) {
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        g_connections.push_back(fd);
        ++g_accepted;
    }
}

int listenOn(const std::string& address, int port) {
    const bool v6 = address.find(':') != std::string::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        die("socket");
    const int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (v6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero); // dual stack
        sockaddr_in6 at{};
        at.sin6_family = AF_INET6;
        at.sin6_port = htons(uint16_t(port));
        if (::inet_pton(AF_INET6, address.c_str(), &at.sin6_addr) != 1)
            die("bad address " + address);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    } else {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(uint16_t(port));
        if (::inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1)
            die("bad address " + address);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    }
    if (rc != 0 || ::listen(fd, 64) != 0)
        die("listen on " + address + ":" + std::to_string(port));
    return fd;
}

} // namespace

int main(int argc, char** argv) {
    std::string listenAddress;
    int port = 21923;
    bool accepting = true;
    std::vector<int> locks;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::string value = i + 1 < argc ? argv[i + 1] : "";
        if (arg == "--no-accept") {
            accepting = false;
            continue;
        }
        ++i;
        if (arg == "--mkdir") {
            if (::mkdir(value.c_str(), 0777) != 0 || ::chmod(value.c_str(), 0777) != 0)
                die("mkdir " + value);
        } else if (arg == "--symlink") {
            const std::size_t eq = value.find('=');
            if (eq == std::string::npos || ::symlink(value.substr(eq + 1).c_str(), value.substr(0, eq).c_str()) != 0)
                die("symlink " + value);
        } else if (arg == "--lock") {
            const int fd = ::open(value.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0 || ::fchmod(fd, 0666) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0)
                die("lock " + value);
            locks.push_back(fd);
        } else if (arg == "--listen") {
            listenAddress = value;
        } else if (arg == "--port") {
            port = std::atoi(value.c_str());
        } else if (arg == "--record") {
            g_record = ::open(value.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (g_record < 0)
                die("open " + value);
        } else {
            errno = EINVAL;
            die("unknown option " + arg);
        }
    }
    int listenFd = listenAddress.empty() ? -1 : listenOn(listenAddress, port);
    std::printf("ready\n");
    std::fflush(stdout);

    std::string input;
    for (;;) {
        std::vector<pollfd> fds{{STDIN_FILENO, POLLIN, 0}};
        if (listenFd >= 0 && accepting)
            fds.push_back({listenFd, POLLIN, 0});
        for (int fd : g_connections)
            fds.push_back({fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            die("poll");
        }
        for (std::size_t k = 1; k < fds.size(); ++k) {
            if (!fds[k].revents)
                continue;
            if (fds[k].fd == listenFd) {
                acceptAll(listenFd);
            } else if (!readSome(fds[k].fd)) {
                ::close(fds[k].fd);
                std::erase(g_connections, fds[k].fd);
            }
        }
        if (!fds[0].revents)
            continue;
        char buf[256];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0)
            break;
        input.append(buf, std::size_t(n));
        std::size_t nl;
        while ((nl = input.find('\n')) != std::string::npos) {
            const std::string command = input.substr(0, nl);
            input.erase(0, nl + 1);
            if (command == "close" && listenFd >= 0) {
                if (accepting)
                    acceptAll(listenFd);
                ::close(listenFd);
                listenFd = -1;
                std::printf("closed\n");
                std::fflush(stdout);
            } else if (command == "accepted") {
                if (listenFd >= 0 && accepting)
                    acceptAll(listenFd);
                std::printf("accepted %d\n", g_accepted);
                std::fflush(stdout);
            }
        }
    }
    // What a listener that never accepts would still get: the queued
    // connections and their unread bytes.
    if (listenFd >= 0)
        acceptAll(listenFd);
    for (int fd : g_connections)
        readSome(fd);
    return 0;
}
