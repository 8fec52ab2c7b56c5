// /proc/net/tcp and tcp6 text as the trust layer reads it (a kernel's, or
// whatever a test or a broken /proc gives). Input: one flag byte (bit 0:
// tcp6, bit 1: the listener alone), then the text. The server is
// 127.0.0.1:21923 (::1 for tcp6), the client 127.0.0.1:40000, the user 1000.
// The header's rule: listener.uid is that of the first listener not owned
// by the user, else of the first found. Read line by line it must come out
// the same, and a foreign listener is never judged ours.

#include "FuzzSupport.h"

#include "SocketOwner.h"

#include <arpa/inet.h>

#include <string_view>

using namespace sockowner;

namespace {

constexpr uid_t kUser = 1000;

template <typename Addr>
void check(std::string_view text, bool v6, const Addr& client, const Addr& server) {
    Answer whole;
    whole.answered = true;
    readProcNet(text, v6, client, server, kUser, whole);

    // Each line alone: the first listener not the user's, else the first.
    Found first, firstForeign;
    Found firstSide, firstForeignSide;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        Answer one;
        readProcNet(rest.substr(0, end), v6, client, server, kUser, one);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (one.listener.found && !first.found)
            first = one.listener;
        if (one.listener.found && one.listener.uid != kUser && !firstForeign.found)
            firstForeign = one.listener;
        if (one.serverSide.found && !firstSide.found)
            firstSide = one.serverSide;
        if (one.serverSide.found && one.serverSide.uid != kUser && !firstForeignSide.found)
            firstForeignSide = one.serverSide;
    }
    auto same = [](const Found& a, const Found& b) {
        return a.found == b.found && (!a.found || (a.uid == b.uid && a.accepted == b.accepted && a.state == b.state));
    };
    const Found& listener = firstForeign.found ? firstForeign : first;
    FUZZ_CHECK(same(whole.listener, listener),
               QStringLiteral("listener uid %1, line by line %2").arg(whole.listener.uid).arg(listener.uid));
    const Found& side = firstForeignSide.found ? firstForeignSide : firstSide;
    FUZZ_CHECK(same(whole.serverSide, side),
               QStringLiteral("server side uid %1, line by line %2").arg(whole.serverSide.uid).arg(side.uid));
    if (firstForeign.found)
        FUZZ_CHECK(judge(whole, kUser) != Verdict::Ours, QString::number(firstForeign.uid));
    if (judge(whole, kUser) == Verdict::Ours)
        FUZZ_CHECK(whole.listener.found && whole.listener.uid == kUser && whole.listener.accepted, QString());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const bool v6 = data[0] & 1;
    const bool listenerOnly = data[0] & 2;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (v6) {
        sockaddr_in6 client{}, server{};
        client.sin6_family = server.sin6_family = AF_INET6;
        client.sin6_addr = server.sin6_addr = in6addr_loopback;
        client.sin6_port = htons(listenerOnly ? 0 : 40000);
        server.sin6_port = htons(21923);
        check(text, true, client, server);
    } else {
        sockaddr_in client{}, server{};
        client.sin_family = server.sin_family = AF_INET;
        client.sin_addr.s_addr = server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        client.sin_port = htons(listenerOnly ? 0 : 40000);
        server.sin_port = htons(21923);
        check(text, false, client, server);
    }
    return 0;
}
