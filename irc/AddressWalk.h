#pragma once
// The addresses one look-up of a server's name gave, tried in turn. A
// connection that an address refused, or whose listener turned out to be
// another user's, goes on to the next address of the same look-up, never
// back to one already tried; once all were tried, the back-off and a new
// look-up follow. (A name such as localhost may give ::1 before 127.0.0.1,
// and another user may hold the port on ::1 alone.)

#include <QHostAddress>
#include <QList>

#include <optional>

namespace irc {

class AddressWalk {
public:
    // A look-up's answer, in its order; an address given twice is tried once.
    void start(const QList<QHostAddress>& found);
    void clear() { start({}); }
    // The next address to try, now counted as tried; none when all were.
    std::optional<QHostAddress> next();
    bool hasNext() const { return m_next < m_addresses.size(); }
    // How many were handed out since start().
    qsizetype tried() const { return m_next; }

private:
    QList<QHostAddress> m_addresses;
    qsizetype m_next = 0;
};

} // namespace irc
