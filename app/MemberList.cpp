/*
 * Reads member.txt into m_members and answers auto-op queries. LoadMembers opens the file through
 * the ownership check, decodes it, walks its lines with forEachLine and keeps at most Capacity
 * entries. IsAutoOpMember tests each entry in order with wall::MatchesMember under m_rule.
 */
#include "MemberList.h"

#include "Fields.h"
#include "LocaleText.h"
#include "TextConvert.h"

namespace app {

namespace {

const QByteArray kUtf8Bom("\xEF\xBB\xBF");

QString decodeFile(const QByteArray& bytes) {
    // With a BOM the remaining bytes are decoded as UTF-8; without one, in the locale's character
    // set.
    if (bytes.startsWith(kUtf8Bom))
        return base::DecodeCharset(bytes.mid(kUtf8Bom.size()), "UTF-8");
    return base::FromLocale(bytes);
}

// Calls take(line) for each line; CR LF, a lone CR and a lone LF each end
// one. Stops when take returns false.
template <typename Take>
void forEachLine(QStringView text, Take take) {
    qsizetype start = 0;
    const qsizetype n = text.size();
    while (start < n) {
        qsizetype end = start;
        while (end < n && text[end] != QLatin1Char('\r') && text[end] != QLatin1Char('\n'))
            ++end;
        if (!take(text.mid(start, end - start)))
            return;
        // CR LF counts as one end: "a\r\nb" gives "a" and "b", while "a\r\rb" gives "a", an empty
        // line and "b".
        if (end < n && text[end] == QLatin1Char('\r') && end + 1 < n && text[end + 1] == QLatin1Char('\n'))
            ++end;
        start = end + 1;
    }
}

} // namespace

bool MemberList::LoadMembers(const QString& path, base::Refusal* refused) {
    m_members.clear();
    const base::TrustedFd file = base::OpenTrustedFile(path);
    // The refusal is reported, but the file is not open, so the call still returns false with the
    // list empty.
    if (file.state() == base::TrustedFd::State::Refused && refused)
        *refused = file.refusal();
    QByteArray bytes;
    if (!file.isOpen() || !base::ReadAll(file.fd(), &bytes))
        return false;

    const QString text = decodeFile(bytes);
    const QString comma = QStringLiteral(",");
    forEachLine(text, [&](QStringView line) {
        // Only a "#" in the first column marks a comment; " #x" is read as an entry.
        if (line.startsWith(QLatin1Char('#')))
            return true;
        MemberEntry e;
        e.Nick = TrimSpaces(base::GetField(line, comma, 0));
        e.Address = TrimSpaces(base::GetField(line, comma, 1));
        e.Channel = TrimSpaces(base::GetField(line, comma, 2));
        // The channel may be empty; only nick and address are required.
        if (e.Nick.isEmpty() || e.Address.isEmpty())
            return true;
        m_members.append(e);
        // False once the list holds Capacity entries, which stops the walk, so 1001 are kept.
        return m_members.size() < Capacity;
    });
    return true;
}

qint16 MemberList::IsAutoOpMember(const QString& nick, const QString& address, const QString& channel) const {
    for (const MemberEntry& e : m_members) {
        // The first matching entry decides; the order of entries does not change the answer.
        if (wall::MatchesMember(m_rule, e.Nick, e.Address, e.Channel, nick, address, channel))
            return 1;
    }
    return 0;
}

} // namespace app
