/*
 * Checks for values of the settings file. Each check returns nothing when the value is acceptable,
 * or a short phrase saying what is wrong, and the first failing rule decides the phrase.
 * hasControl, characters and isMiddleParam are shared among the checks. Fingerprints are parsed
 * into raw digest bytes and shown again as colon-separated hex.
 */
#include "ConfigRules.h"

#include <QHostAddress>
#include <QRegularExpression>

namespace irc {

// Bytes 0xAB 0x01 become "AB:01".
QString fingerprintText(const QByteArray& digest) { return QString::fromLatin1(digest.toHex(':').toUpper()); }

// Items are split on commas and whitespace, colons are stripped, and each item must be exactly 64
// hex digits, which decode to 32 bytes. out is cleared first, so after an error it still holds the
// items that passed. Items are counted from 1 in the message.
std::optional<QString> parseFingerprints(const QString& value, QList<QByteArray>& out) {
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]{64}$"));
    out.clear();
    int item = 0;
    for (const QString& raw : value.split(separators, Qt::SkipEmptyParts)) {
        ++item;
        const QString digits = QString(raw).remove(QLatin1Char(':'));
        if (!hex.match(digits).hasMatch())
            return QStringLiteral("item %1 is not a SHA-256 fingerprint (64 hex digits, colons allowed)").arg(item);
        out << QByteArray::fromHex(digits.toLatin1());
    }
    if (out.isEmpty())
        return QStringLiteral("names no fingerprint");
    return std::nullopt;
}

// Only the literal name localhost, in any case, or a loopback address counts; other names are not
// resolved. QHostAddress is null for text that is not an address.
bool isLoopbackHost(const QString& host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

bool hasControl(QStringView s) {
    for (QChar c : s)
        if (c.category() == QChar::Other_Control)
            return true;
    return false;
}

// Counts code points, so a surrogate pair counts as one character.
qsizetype characters(QStringView s) { return s.toString().toUcs4().size(); }

std::optional<QString> nickProblem(QStringView nick) {
    if (nick.isEmpty())
        return QStringLiteral("is empty");
    if (characters(nick) > bounds::NickChars)
        return QStringLiteral("is longer than %1 characters").arg(bounds::NickChars);
    if (hasControl(nick))
        return QStringLiteral("holds a control character");
    for (const char* bad : {" ", ",", "!", "@", "*", "?", "."})
        if (nick.contains(QLatin1String(bad)))
            return QStringLiteral("holds '%1', which servers refuse in a nick").arg(QLatin1String(bad));
    const QChar first = nick.front();
    // A nick may not start with a digit or any of "#&:$-".
    if (QStringLiteral("#&:$-").contains(first) || (first >= QLatin1Char('0') && first <= QLatin1Char('9')))
        return QStringLiteral("starts with '%1', which servers refuse at the start of a nick").arg(first);
    if (!isMiddleParam(nick))
        return QStringLiteral("is not one IRC word");
    return std::nullopt;
}

std::optional<QString> userProblem(QStringView user) {
    if (user.isEmpty())
        return QStringLiteral("is empty");
    if (characters(user) > bounds::UserChars)
        return QStringLiteral("is longer than %1 characters").arg(bounds::UserChars);
    if (hasControl(user))
        return QStringLiteral("holds a control character");
    if (user.contains(QLatin1Char(' ')) || user.contains(QLatin1Char('@')))
        return QStringLiteral("holds a space or '@'");
    if (!isMiddleParam(user))
        return QStringLiteral("is not one IRC word");
    return std::nullopt;
}

std::optional<QString> realnameProblem(const QString& realname, const Codec& codec) {
    if (realname.isEmpty())
        return QStringLiteral("is empty");
    if (hasControl(realname))
        return QStringLiteral("holds a control character");
    // The larger of the UTF-8 size and the charset's encoded size must fit, so the realname fits
    // whichever encoding is used.
    if (qMax(realname.toUtf8().size(), codec.encode(realname).size()) > bounds::RealnameBytes)
        return QStringLiteral("is longer than %1 bytes").arg(bounds::RealnameBytes);
    return std::nullopt;
}

std::optional<QString> hostProblem(QStringView host) {
    if (host.isEmpty())
        return QStringLiteral("is empty");
    // Host length is counted in UTF-16 units, not bytes.
    if (host.size() > bounds::HostChars)
        return QStringLiteral("is longer than %1 characters").arg(bounds::HostChars);
    // An IPv6 address may start with ':'.
    if (QHostAddress(host.toString()).protocol() == QAbstractSocket::IPv6Protocol)
        return std::nullopt;
    if (hasControl(host) || host.contains(QLatin1Char(',')) || !isMiddleParam(host))
        return QStringLiteral("wants a host name or address");
    return std::nullopt;
}

std::optional<QString> channelProblem(QStringView channel) {
    if (channel.isEmpty())
        return QStringLiteral("is empty");
    if (!QStringLiteral("#&+!").contains(channel.front()))
        return QStringLiteral("does not start with #, &, + or !");
    if (channel.toUtf8().size() > bounds::ChannelBytes)
        return QStringLiteral("is longer than %1 bytes").arg(bounds::ChannelBytes);
    if (hasControl(channel) || channel.contains(QLatin1Char(',')) || !isMiddleParam(channel))
        return QStringLiteral("holds a space, a comma or a control character");
    return std::nullopt;
}

std::optional<QString> channelKeyProblem(QStringView key) {
    if (key.isEmpty())
        return QStringLiteral("is empty");
    if (characters(key) > bounds::ChannelKeyChars)
        return QStringLiteral("is longer than %1 characters").arg(bounds::ChannelKeyChars);
    if (hasControl(key) || key.contains(QLatin1Char(',')) || !isMiddleParam(key))
        return QStringLiteral("holds a space, a comma or a control character, or starts with ':'");
    return std::nullopt;
}

std::optional<QString> charsetProblem(const QString& name) {
    const Codec codec(name);
    if (!codec.isValid())
        return QStringLiteral("unknown character set");
    // Commands, numerics and the CTCP and formatting marks are ASCII on
    // every server: the set must send and read them as they are. Not \x0f:
    // it is shift-in to ISO-2022-JP, which cannot carry it.
    QString ascii = QStringLiteral("\x01\x02\x03\x16\x1d\x1f\t");
    for (char c = 0x20; c < 0x7f; ++c)
        ascii += QLatin1Char(c);
    // All printable ASCII, tab and the formatting marks must encode to the same bytes and decode
    // back unchanged.
    if (codec.encode(ascii) != ascii.toLatin1() || codec.decode(ascii.toLatin1()) != ascii)
        return QStringLiteral("%1 does not keep ASCII as ASCII; IRC needs a set that does, such as UTF-8, "
                              "ISO-8859-1 or ISO-2022-JP")
            .arg(name);
    return std::nullopt;
}

} // namespace irc
