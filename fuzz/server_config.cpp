// The settings file of kavori-irc. A setting the reader takes passes the
// same checks a setting changed at run time gets, with every value within
// the bounds the header states; no error or warning ever holds a password.
// The input's "@PW@" in a password or sasl_password line stands for a
// secret that the messages must never show.

#include "FuzzSupport.h"

#include "ServerConfig.h"

#include <QRegularExpression>

using namespace irc;

namespace {

const QByteArray kSecret = "Zx9Secret7Qv";

// The input with the marker of password lines made the secret.
QByteArray plantSecret(const uint8_t* data, size_t size, bool& planted) {
    static const QRegularExpression passwordLine(QStringLiteral("^\\s*(sasl_)?password\\s*="),
                                                 QRegularExpression::CaseInsensitiveOption);
    QList<QByteArray> out;
    for (QByteArray line : fuzz::lines(data, size)) {
        if (line.contains("@PW@") && passwordLine.match(QString::fromLatin1(line)).hasMatch()) {
            line.replace("@PW@", kSecret);
            planted = true;
        }
        out << line;
    }
    return out.join('\n');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ensureApp();
    const QByteArray raw(reinterpret_cast<const char*>(data), qsizetype(size));
    if (raw.contains(kSecret))
        return 0; // the secret must come from a password line alone
    bool planted = false;
    const QByteArray content = plantSecret(data, size, planted);
    const QString path = fuzz::privateDir().filePath(QStringLiteral("kavori-irc.ini"));
    const ConfigResult r = parseConfig(path, content);

    if (planted) {
        FUZZ_CHECK(!r.error.contains(QString::fromLatin1(kSecret)), r.error);
        for (const QString& w : r.warnings)
            FUZZ_CHECK(!w.contains(QString::fromLatin1(kSecret)), w);
    }
    if (!r.error.isEmpty()) {
        FUZZ_CHECK(r.servers.isEmpty(), r.error);
        return 0;
    }
    QStringList names;
    for (const ServerConfig& c : r.servers) {
        FUZZ_CHECK(!c.name.isEmpty() && !c.name.contains(QLatin1Char(' ')) && !names.contains(c.name), c.name);
        names << c.name;
        FUZZ_CHECK(c.port >= 1 && c.port <= 65535, QString::number(c.port));
        FUZZ_CHECK(isValidNick(c.nick) && c.nick.size() <= bounds::NickChars, fuzz::visible(c.nick));
        FUZZ_CHECK(isValidHost(c.host) && c.host.size() <= bounds::HostChars, fuzz::visible(c.host));
        FUZZ_CHECK(c.channels.size() <= bounds::Channels, QString::number(c.channels.size()));
        for (const QString& channel : c.channels) {
            FUZZ_CHECK(!channelProblem(channel), fuzz::visible(channel));
            // Each is joined at every registration: a name a JOIN line can carry.
            FUZZ_CHECK(!channel.isEmpty() && channel != QLatin1String("0") && !fuzz::hasControl(channel) &&
                           !channel.contains(QLatin1Char(',')) && !channel.contains(QLatin1Char(' ')),
                       fuzz::visible(channel));
        }
        for (auto it = c.channelKeys.cbegin(); it != c.channelKeys.cend(); ++it) {
            FUZZ_CHECK(c.channels.contains(it.key()), fuzz::visible(it.key()));
            FUZZ_CHECK(!channelKeyProblem(it.value()), fuzz::visible(it.value()));
        }
        FUZZ_CHECK(c.password.toUtf8().size() <= bounds::PasswordBytes, QString());
        FUZZ_CHECK(c.saslPassword.toUtf8().size() <= bounds::SaslPasswordBytes, QString());
        // The run-time check agrees with the reader (it would read the TLS
        // files, which a fuzzed file may name anywhere).
        if (c.tlsCa.isEmpty() && c.tlsCert.isEmpty() && c.tlsKey.isEmpty()) {
            const auto problem = problemWith(c);
            FUZZ_CHECK(!problem, *problem);
        }
    }
    return 0;
}
