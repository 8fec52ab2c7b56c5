#include "AddressWalk.h"

#include <algorithm>

namespace irc {

void AddressWalk::start(const QList<QHostAddress>& found) {
    m_addresses.clear();
    m_next = 0;
    for (const QHostAddress& a : found) {
        // ::ffff:127.0.0.1 is 127.0.0.1, reached by the same listener (but
        // ::1 is not 127.0.0.1: another user may hold one alone).
        const bool seen = std::any_of(m_addresses.cbegin(), m_addresses.cend(), [&](const QHostAddress& b) {
            return b.isEqual(a, QHostAddress::ConvertV4MappedToIPv4);
        });
        if (!a.isNull() && !seen)
            m_addresses << a;
    }
}

std::optional<QHostAddress> AddressWalk::next() {
    if (!hasNext())
        return std::nullopt;
    return m_addresses.at(m_next++);
}

} // namespace irc
