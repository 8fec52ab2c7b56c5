#include "ConfigRules.h"

#include <QHostAddress>
#include <QRegularExpression>

namespace irc {

QString fingerprintText(const QByteArray& digest) { return QString::fromLatin1(digest.toHex(':').toUpper()); }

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
    if (qMax(realname.toUtf8().size(), codec.encode(realname).size()) > bounds::RealnameBytes)
        return QStringLiteral("is longer than %1 bytes").arg(bounds::RealnameBytes);
    return std::nullopt;
}

std::optional<QString> hostProblem(QStringView host) {
    if (host.isEmpty())
        return QStringLiteral("is empty");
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
    if (codec.encode(ascii) != ascii.toLatin1() || codec.decode(ascii.toLatin1()) != ascii)
        return QStringLiteral("%1 does not keep ASCII as ASCII; IRC needs a set that does, such as UTF-8, "
                              "ISO-8859-1 or ISO-2022-JP")
            .arg(name);
    return std::nullopt;
}

QString configHelp() {
    return QStringLiteral("Settings file (--config FILE, default $XDG_CONFIG_HOME/tolvane/kavori-irc.ini):\n"
                          "one [section] per server setting, named after the setting (one word, at most\n"
                          "100 characters); its number (operation 9) is its place in the file, from 1.\n"
                          "Keys:\n"
                          "  host          server name or address (required; at most %1 characters,\n"
                          "                no space or comma)\n"
                          "  port          default 6667, or 6697 with tls\n"
                          "  tls           true/false (default false)\n"
                          "  tls_verify    check the server's certificate (default true; false warns at\n"
                          "                start)\n"
                          "  tls_ca        a PEM file of certificates to trust besides the system's\n"
                          "  tls_fingerprint one or more SHA-256 fingerprints of the server's\n"
                          "                certificate (hex, colons allowed, comma-separated): a match\n"
                          "                is taken whatever its chain and name, anything else refused;\n"
                          "                needs tls\n"
                          "  tls_cert      a PEM client certificate (SASL EXTERNAL, CertFP); needs tls\n"
                          "  tls_key       its unencrypted PEM private key; both or neither\n"
                          "  nick          the nick (required): 1 to %2 characters, no space, control\n"
                          "                character or any of , ! @ * ? . and not starting with # & : $ -\n"
                          "                or a digit\n"
                          "  user          user name (default: the nick): 1 to %3 characters, no space,\n"
                          "                @ or control character\n"
                          "  realname      real name (default: the nick): at most %4 bytes, no control\n"
                          "                character\n"
                          "  password      server password (PASS), at most %5 bytes\n"
                          "  sasl_user     SASL account, at most %5 bytes\n"
                          "  sasl_password SASL password, at most %6 bytes (sent in pieces); both or\n"
                          "                neither\n"
                          "  sasl_required true (default): a failed SASL ends the connection; false:\n"
                          "                register without it\n"
                          "  sasl_mechanism PLAIN, EXTERNAL, SCRAM-SHA-256 or SCRAM-SHA-512: use only\n"
                          "                this one, and fail SASL when the server does not list it\n"
                          "                (default: the first the server lists of SCRAM-SHA-512,\n"
                          "                SCRAM-SHA-256 and PLAIN for sasl_user, EXTERNAL first with\n"
                          "                tls_cert; PLAIN when it lists none; a password the server\n"
                          "                refuses is never sent again with another mechanism)\n"
                          "  plaintext_password true: send password and SASL PLAIN without TLS to a\n"
                          "                host that is not this machine (default false: a bad\n"
                          "                setting; to localhost, 127.0.0.1 or ::1 it is allowed, and\n"
                          "                sent only once the kernel says that you hold the listener\n"
                          "                and the connection)\n"
                          "  proxy_user    an account name or uid whose loopback listener may also\n"
                          "                take the password in plain text: a bouncer that runs under an\n"
                          "                account of its own (default: yours alone)\n"
                          "  channels      at most %7, comma-separated, joined after registration; each\n"
                          "                item is \"#channel\" or \"#channel key\"\n"
                          "                (channels = #a, #keyed secret); a name starts with # & + or !\n"
                          "  charset       default UTF-8; any set that keeps ASCII as ASCII, e.g.\n"
                          "                ISO-2022-JP, ISO-8859-1, Shift_JIS (not UTF-16 or UTF-32)\n"
                          "  autoconnect   connect at start (default true)\n"
                          "Relative file names are taken from the settings file's folder. Lines\n"
                          "starting with # or ; are comments. The file is UTF-8. A bad file stops the\n"
                          "program with exit status 2 and names the file, the line and the key, never\n"
                          "a password.\n")
        .arg(bounds::HostChars)
        .arg(bounds::NickChars)
        .arg(bounds::UserChars)
        .arg(bounds::RealnameBytes)
        .arg(bounds::PasswordBytes)
        .arg(bounds::SaslPasswordBytes)
        .arg(bounds::Channels);
}

} // namespace irc
