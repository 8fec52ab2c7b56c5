#pragma once
// The nicks and masks (nick!user@host with * and ?) whose lines raise no
// event, compared by the server's case mapping.

#include "IrcMessage.h"
#include "ServerSupport.h"

#include <QStringList>

#include <optional>

namespace irc {

class IgnoreList {
public:
    explicit IgnoreList(const ServerSupport& support) : m_support(support) {}

    void set(const QString& mask, bool on);
    bool matches(const Prefix& who) const;
    bool isEmpty() const { return m_masks.isEmpty(); }

private:
    const ServerSupport& m_support;
    QStringList m_masks;
    // m_masks folded by the case mapping they were folded for; a null entry
    // for a plain nick.
    mutable QStringList m_folded;
    mutable std::optional<ServerSupport::Folding> m_foldedFor;
};

// A '*' matches any run of characters ('/' included: cloaks such as
// user/alice), a '?' any one. Both sides are folded already.
bool globMatch(QStringView pattern, QStringView text);

} // namespace irc
