#pragma once
// The members who get channel operator status when they join: member.txt,
// one "nick,address,channel" a line, loaded once at start-up.

#include "AutoOp.h"

#include "TrustedFiles.h"

#include <QList>
#include <QString>
#include <QtGlobal>

namespace app {

struct MemberEntry {
    QString Nick;    // by the default rule only its first four characters count
    QString Address; // by the default rule only its part after the first "."
    QString Channel; // empty: every channel
};

class MemberList {
public:
    static constexpr qint32 Capacity = 1001;

    // Empties the list, then fills it from the file: lines starting with "#"
    // are comments; fields by ",", trimmed of spaces; lines without nick or
    // address are skipped; the first Capacity entries are kept, later lines
    // ignored. Lines end with CR LF, CR or LF; the text is in the locale's
    // character set (a UTF-8 byte order mark is honoured). Returns false,
    // with the list empty, when the file cannot be read. Only a file the
    // user alone can change is read (base/TrustedFiles.h): one that fails
    // the check leaves the list empty as a missing file does, and *refused
    // says why.
    bool LoadMembers(const QString& path, base::Refusal* refused = nullptr);

    // 1 when an entry matches the joining user by the rule, else 0.
    qint16 IsAutoOpMember(const QString& nick, const QString& address, const QString& channel) const;

    // The rule of IsAutoOpMember; the default one (Prefix) until set.
    void setRule(wall::AutoOpRule rule) { m_rule = rule; }
    wall::AutoOpRule rule() const { return m_rule; }

    qint32 MemberCount() const { return static_cast<qint32>(m_members.size()); }
    const QList<MemberEntry>& entries() const { return m_members; }
    void clear() { m_members.clear(); }

private:
    QList<MemberEntry> m_members;
    wall::AutoOpRule m_rule = wall::AutoOpRule::Prefix;
};

using wall::DomainPart;

} // namespace app
