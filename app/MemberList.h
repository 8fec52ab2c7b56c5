#pragma once
// The members who get channel operator status when they join: member.txt,
// one "nick,address,channel" a line, loaded once at start-up.

#include <QList>
#include <QString>
#include <QtGlobal>

namespace app {

struct MemberEntry {
    QString Nick;    // only its first four characters take part in matching
    QString Address; // only its part after the first "." takes part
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
    // with the list empty, when the file cannot be read.
    bool LoadMembers(const QString& path);

    // 1 when an entry matches the joining user, else 0: the first four
    // characters of the nicks are equal (case counts), the entry's channel is
    // empty or equal, and the DomainPart of the addresses are equal.
    qint16 IsAutoOpMember(const QString& nick, const QString& address, const QString& channel) const;

    qint32 MemberCount() const { return static_cast<qint32>(m_members.size()); }
    const QList<MemberEntry>& entries() const { return m_members; }
    void clear() { m_members.clear(); }

private:
    QList<MemberEntry> m_members;
};

// The text after its first "."; empty when there is none (or it is last).
QString DomainPart(const QString& text);

} // namespace app
