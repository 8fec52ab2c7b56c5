#include "MemberList.h"

#include "Fields.h"
#include "LocaleText.h"
#include "TextConvert.h"

#include <QFile>

namespace app {

namespace {

const QByteArray kUtf8Bom("\xEF\xBB\xBF");

QString decodeFile(const QByteArray& bytes) {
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
        if (end < n && text[end] == QLatin1Char('\r') && end + 1 < n && text[end + 1] == QLatin1Char('\n'))
            ++end;
        start = end + 1;
    }
}

QStringView firstFour(const QString& nick) { return QStringView(nick).left(4); }

} // namespace

bool MemberList::LoadMembers(const QString& path) {
    m_members.clear();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return false;

    const QString text = decodeFile(bytes);
    const QString comma = QStringLiteral(",");
    forEachLine(text, [&](QStringView line) {
        if (line.startsWith(QLatin1Char('#')))
            return true;
        MemberEntry e;
        e.Nick = TrimSpaces(base::GetField(line, comma, 0));
        e.Address = TrimSpaces(base::GetField(line, comma, 1));
        e.Channel = TrimSpaces(base::GetField(line, comma, 2));
        if (e.Nick.isEmpty() || e.Address.isEmpty())
            return true;
        m_members.append(e);
        return m_members.size() < Capacity;
    });
    return true;
}

qint16 MemberList::IsAutoOpMember(const QString& nick, const QString& address, const QString& channel) const {
    const QString domain = DomainPart(address);
    for (const MemberEntry& e : m_members) {
        if (firstFour(e.Nick) == firstFour(nick) && (e.Channel.isEmpty() || e.Channel == channel) &&
            DomainPart(e.Address) == domain)
            return 1;
    }
    return 0;
}

QString DomainPart(const QString& text) {
    const qsizetype dot = text.indexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : text.mid(dot + 1);
}

} // namespace app
