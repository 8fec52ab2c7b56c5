#include "ServerConfig.h"

#include "ConfigRules.h"
#include "SaslMechanisms.h"
#include "Trust.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QSslCertificate>
#include <QSslKey>
#include <QStringDecoder>

#include <pwd.h>
#include <sys/stat.h>

#include <vector>

namespace irc {
namespace {

// A settings file or a PEM file bigger than this is a mistake, not a setting.
constexpr qint64 MaxFileBytes = 1 << 20;

// In the order keys are checked: the character set first, since other
// values must fit it.
const QStringList& knownKeys() {
    static const QStringList keys{QStringLiteral("charset"),
                                  QStringLiteral("host"),
                                  QStringLiteral("port"),
                                  QStringLiteral("tls"),
                                  QStringLiteral("tls_verify"),
                                  QStringLiteral("tls_ca"),
                                  QStringLiteral("tls_fingerprint"),
                                  QStringLiteral("tls_cert"),
                                  QStringLiteral("tls_key"),
                                  QStringLiteral("nick"),
                                  QStringLiteral("user"),
                                  QStringLiteral("realname"),
                                  QStringLiteral("password"),
                                  QStringLiteral("sasl_user"),
                                  QStringLiteral("sasl_password"),
                                  QStringLiteral("proxy_user"),
                                  QStringLiteral("sasl_required"),
                                  QStringLiteral("sasl_mechanism"),
                                  QStringLiteral("plaintext_password"),
                                  QStringLiteral("channels"),
                                  QStringLiteral("autoconnect")};
    return keys;
}

struct Problem {
    QString key;
    QString what;
};

// An account name, or a uid, as the password file has it; -1 for none.
qint64 accountUid(const QString& value) {
    const QByteArray name = value.toUtf8();
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (!name.isEmpty() && ::getpwnam_r(name.constData(), &pw, buffer.data(), buffer.size(), &found) == 0 && found)
        return qint64(found->pw_uid);
    bool number = false;
    const uint uid = value.toUInt(&number);
    if (number && ::getpwuid_r(uid_t(uid), &pw, buffer.data(), buffer.size(), &found) == 0 && found)
        return qint64(uid);
    return -1;
}

bool parseBool(const QString& v, bool& out) {
    const QString l = v.toLower();
    if (l == QLatin1String("true") || l == QLatin1String("yes") || l == QLatin1String("on") ||
        l == QLatin1String("1")) {
        out = true;
        return true;
    }
    if (l == QLatin1String("false") || l == QLatin1String("no") || l == QLatin1String("off") ||
        l == QLatin1String("0")) {
        out = false;
        return true;
    }
    return false;
}

// The set can carry the text: encoded and read back, nothing changed.
bool fits(const QString& text, const Codec& codec) { return codec.decode(codec.encode(text)) == text; }

std::optional<QString> pemFileProblem(const QString& path, bool key) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read %1: %2").arg(path, f.errorString());
    if (f.size() > MaxFileBytes)
        return QStringLiteral("%1 is larger than 1 MiB").arg(path);
    const QByteArray pem = f.readAll();
    if (!key) {
        if (QSslCertificate::fromData(pem, QSsl::Pem).isEmpty())
            return QStringLiteral("%1 holds no PEM certificate").arg(path);
        return std::nullopt;
    }
    for (QSsl::KeyAlgorithm a : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa})
        if (!QSslKey(pem, a, QSsl::Pem, QSsl::PrivateKey).isNull())
            return std::nullopt;
    return QStringLiteral("%1 holds no unencrypted PEM private key (RSA, EC or DSA)").arg(path);
}

std::optional<QString> secretProblem(const QString& secret, int maxBytes = bounds::PasswordBytes) {
    if (!isLineSafe(secret))
        return QStringLiteral("holds CR, LF or NUL");
    if (secret.toUtf8().size() > maxBytes)
        return QStringLiteral("is longer than %1 bytes").arg(maxBytes);
    return std::nullopt;
}

// Channels as the file writes them: "#a, #keyed secret". Messages name an
// item by its place, never by its text, which may hold a key.
std::optional<QString> parseChannels(const QString& value, QStringList& names, QMap<QString, QString>& keys) {
    names.clear();
    keys.clear();
    static const QRegularExpression blanks(QStringLiteral("[ \t]+"));
    int item = 0;
    for (const QString& raw : value.split(QLatin1Char(','))) {
        ++item;
        const QStringList words = raw.split(blanks, Qt::SkipEmptyParts);
        if (words.isEmpty())
            continue;
        if (words.size() > 2)
            return QStringLiteral("item %1 is more than a channel and its key").arg(item);
        names << words[0];
        if (words.size() == 2)
            keys.insert(words[0], words[1]);
    }
    return std::nullopt;
}

std::optional<QString> channelsProblem(const ServerConfig& c, const Codec& codec) {
    if (c.channels.size() > bounds::Channels)
        return QStringLiteral("holds more than %1 channels").arg(bounds::Channels);
    for (qsizetype i = 0; i < c.channels.size(); ++i) {
        const QString& name = c.channels[i];
        if (const auto p = channelProblem(name))
            return QStringLiteral("channel %1 %2").arg(i + 1).arg(*p);
        if (!fits(name, codec))
            return QStringLiteral("channel %1 holds a character %2 cannot carry").arg(i + 1).arg(codec.name());
        if (c.channels.indexOf(name) != i)
            return QStringLiteral("channel %1 is given twice").arg(i + 1);
        if (!c.channelKeys.contains(name))
            continue;
        const QString key = c.channelKeys.value(name);
        if (const auto p = channelKeyProblem(key))
            return QStringLiteral("the key of channel %1 %2").arg(i + 1).arg(*p);
        if (!fits(key, codec))
            return QStringLiteral("the key of channel %1 holds a character %2 cannot carry")
                .arg(i + 1)
                .arg(codec.name());
    }
    for (auto it = c.channelKeys.cbegin(); it != c.channelKeys.cend(); ++it)
        if (!c.channels.contains(it.key()))
            return QStringLiteral("a key is given for a channel that is not in the list");
    return std::nullopt;
}

// One key of a setting, by the rules of the file.
std::optional<QString> keyProblem(const ServerConfig& c, const QString& key) {
    if (key == QLatin1String("charset"))
        return charsetProblem(c.charset);
    const Codec codec(c.charset);
    if (key == QLatin1String("host"))
        return hostProblem(c.host);
    if (key == QLatin1String("port")) {
        if (c.port < 1 || c.port > 65535)
            return QStringLiteral("wants a number from 1 to 65535");
        return std::nullopt;
    }
    if (key == QLatin1String("tls_ca") && !c.tlsCa.isEmpty())
        return pemFileProblem(c.tlsCa, false);
    if (key == QLatin1String("tls_cert") && !c.tlsCert.isEmpty())
        return pemFileProblem(c.tlsCert, false);
    if (key == QLatin1String("tls_key") && !c.tlsKey.isEmpty())
        return pemFileProblem(c.tlsKey, true);
    if (key == QLatin1String("nick")) {
        if (const auto p = nickProblem(c.nick))
            return p;
        if (!fits(c.nick, codec))
            return QStringLiteral("holds a character %1 cannot carry").arg(c.charset);
    }
    if (key == QLatin1String("user")) {
        if (const auto p = userProblem(c.user))
            return p;
        if (!fits(c.user, codec))
            return QStringLiteral("holds a character %1 cannot carry").arg(c.charset);
    }
    if (key == QLatin1String("realname")) {
        if (const auto p = realnameProblem(c.realname, codec))
            return p;
        if (!fits(c.realname, codec))
            return QStringLiteral("holds a character %1 cannot carry").arg(c.charset);
    }
    if (key == QLatin1String("password"))
        return secretProblem(c.password);
    if (key == QLatin1String("sasl_user"))
        return secretProblem(c.saslUser);
    if (key == QLatin1String("sasl_password"))
        return secretProblem(c.saslPassword, bounds::SaslPasswordBytes);
    if (key == QLatin1String("sasl_mechanism") && !c.saslMechanism.isEmpty() && !saslMechanism(c.saslMechanism))
        return QStringLiteral("wants one of %1").arg(saslMechanismNames().join(QStringLiteral(", ")));
    if (key == QLatin1String("channels"))
        return channelsProblem(c, codec);
    return std::nullopt;
}

// What would go in plain text over a network, unless the user said so.
std::optional<Problem> plaintextProblem(const ServerConfig& c) {
    if (c.tls || c.plaintextPassword || isLoopbackHost(c.host))
        return std::nullopt;
    const QString way = QStringLiteral("; set tls = true, or plaintext_password = true to send it anyway");
    if (!c.password.isEmpty())
        return Problem{QStringLiteral("password"),
                       QStringLiteral("would go in plain text to a host that is not this machine") + way};
    const bool plain = c.saslMechanism.isEmpty() || c.saslMechanism == QLatin1String("PLAIN");
    if (!c.saslUser.isEmpty() && plain)
        return Problem{QStringLiteral("sasl_password"),
                       QStringLiteral("SASL PLAIN would send it in plain text to a host that is not this machine; "
                                      "set tls = true, sasl_mechanism = SCRAM-SHA-256, or plaintext_password = true "
                                      "to send it anyway")};
    return std::nullopt;
}

// Keys that only make sense together.
std::optional<Problem> pairProblem(const ServerConfig& c) {
    if (c.saslUser.isEmpty() != c.saslPassword.isEmpty())
        return Problem{c.saslUser.isEmpty() ? QStringLiteral("sasl_user") : QStringLiteral("sasl_password"),
                       QStringLiteral("SASL needs both sasl_user and sasl_password")};
    if (c.tlsCert.isEmpty() != c.tlsKey.isEmpty())
        return Problem{c.tlsCert.isEmpty() ? QStringLiteral("tls_cert") : QStringLiteral("tls_key"),
                       QStringLiteral("a client certificate needs both tls_cert and tls_key")};
    if (const SaslMechanismInfo* m = saslMechanism(c.saslMechanism)) {
        if (!m->password && c.tlsCert.isEmpty())
            return Problem{QStringLiteral("sasl_mechanism"),
                           QStringLiteral("%1 needs tls_cert and tls_key").arg(c.saslMechanism)};
        if (m->password && c.saslUser.isEmpty())
            return Problem{QStringLiteral("sasl_mechanism"),
                           QStringLiteral("%1 needs sasl_user and sasl_password").arg(c.saslMechanism)};
    }
    return std::nullopt;
}

std::optional<Problem> firstProblem(const ServerConfig& c) {
    if (c.name.isEmpty() || c.name.contains(QLatin1Char(' ')) || hasControl(c.name) || c.name.size() > 100)
        return Problem{QStringLiteral("name"), QStringLiteral("a setting name is one word of at most 100 characters")};
    for (const QString& key : knownKeys())
        if (const auto p = keyProblem(c, key))
            return Problem{key, *p};
    if (const auto p = pairProblem(c))
        return p;
    if (!c.tlsCert.isEmpty() && !c.tls)
        return Problem{QStringLiteral("tls_cert"), QStringLiteral("a client certificate needs tls = true")};
    if (!c.tlsFingerprints.isEmpty() && !c.tls)
        return Problem{QStringLiteral("tls_fingerprint"), QStringLiteral("a pinned certificate needs tls = true")};
    return plaintextProblem(c);
}

// A name a user typed may be shown; anything else may be a secret cut loose
// from its line.
bool looksLikeKey(const QString& key) {
    static const QRegularExpression word(QStringLiteral("^[a-z][a-z0-9_]{0,31}$"));
    return word.match(key).hasMatch();
}

// "~/x" is in the home folder; any other relative name is beside the
// settings file, wherever the program was started.
QString resolvePath(const QString& value, const QString& configPath) {
    if (value.isEmpty())
        return value;
    if (value.startsWith(QLatin1String("~/")))
        return QDir::homePath() + value.mid(1);
    if (QDir::isAbsolutePath(value))
        return value;
    return QDir(QFileInfo(configPath).absolutePath()).filePath(value);
}

} // namespace

std::optional<QString> problemWith(const ServerConfig& config) {
    if (const auto p = firstProblem(config))
        return p->key == QLatin1String("name") ? QStringLiteral("setting name: %1").arg(p->what)
                                               : QStringLiteral("key '%1': %2").arg(p->key, p->what);
    return std::nullopt;
}

QString defaultConfigPath() {
    const std::string config = trust::UserFolders::current().configHome;
    return QFile::decodeName(QByteArray::fromStdString(config)) + QStringLiteral("/tolvane/kavori-irc.ini");
}

ConfigResult parseConfig(const QString& path, const QByteArray& content) {
    ConfigResult r;
    auto fail = [&](int line, const QString& key, const QString& what) {
        r.servers.clear();
        r.error = key.isEmpty() ? QStringLiteral("%1:%2: %3").arg(path).arg(line).arg(what)
                                : QStringLiteral("%1:%2: key '%3': %4").arg(path).arg(line).arg(key, what);
        return r;
    };
    if (content.size() > MaxFileBytes)
        return fail(1, QString(), QStringLiteral("the file is larger than 1 MiB"));
    const QList<QByteArray> lines = content.split('\n');

    struct Open {
        ServerConfig cfg;
        int line = 0;
        QHash<QString, int> seen; // key -> line
    };
    std::optional<Open> open;
    QSet<QString> names;

    // Checks a finished section and applies the defaults that depend on other keys.
    auto close = [&]() -> bool {
        if (!open)
            return true;
        ServerConfig& c = open->cfg;
        for (const char* required : {"host", "nick"}) {
            if (!open->seen.contains(QLatin1String(required))) {
                fail(open->line, QLatin1String(required), QStringLiteral("missing in section [%1]").arg(c.name));
                return false;
            }
        }
        if (const auto p = pairProblem(c)) {
            fail(open->line, p->key, QStringLiteral("missing in section [%1]: %2").arg(c.name, p->what));
            return false;
        }
        if (!open->seen.contains(QStringLiteral("port")))
            c.port = c.tls ? 6697 : 6667;
        if (c.user.isEmpty())
            c.user = c.nick;
        if (c.realname.isEmpty())
            c.realname = c.nick;
        // Values that depend on others (a nick the character set cannot
        // carry, a certificate without tls) are named at their own line.
        if (const auto p = firstProblem(c)) {
            fail(open->seen.value(p->key, open->line), p->key, p->what);
            return false;
        }
        r.servers << c;
        open.reset();
        return true;
    };

    for (int i = 0; i < lines.size(); ++i) {
        const int no = i + 1;
        QByteArray bytes = lines.at(i);
        if (bytes.endsWith('\r'))
            bytes.chop(1);
        if (bytes.contains('\0'))
            return fail(no, QString(), QStringLiteral("the line holds a NUL byte"));
        // A byte order mark is skipped on the first line only.
        QStringDecoder utf8(QStringConverter::Utf8,
                            i == 0 ? QStringConverter::Flag::Stateless
                                   : QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
        const QString line = utf8.decode(bytes);
        if (utf8.hasError())
            return fail(no, QString(), QStringLiteral("the line is not UTF-8"));
        const QString t = line.trimmed();
        if (t.isEmpty() || t.startsWith(QLatin1Char('#')) || t.startsWith(QLatin1Char(';')))
            continue;
        if (hasControl(QString(t).remove(QLatin1Char('\t')))) {
            const QString lead = t.section(QLatin1Char('='), 0, 0).trimmed().toLower();
            return fail(no, t.contains(QLatin1Char('=')) && knownKeys().contains(lead) ? lead : QString(),
                        QStringLiteral("the line holds a control character"));
        }
        if (t.startsWith(QLatin1Char('['))) {
            if (!t.endsWith(QLatin1Char(']')))
                return fail(no, QString(), QStringLiteral("a section line must end with ']'"));
            if (!close())
                return r;
            const QString name = t.mid(1, t.size() - 2).trimmed();
            // The name goes into the space-separated list of op::ServerList.
            if (name.isEmpty() || name.contains(QLatin1Char(' ')) || name.contains(QLatin1Char('\t')) ||
                name.size() > 100)
                return fail(no, QString(), QStringLiteral("a setting name must be one word of at most 100 characters"));
            if (names.contains(name))
                return fail(no, QString(), QStringLiteral("the setting [%1] is given twice").arg(name));
            names.insert(name);
            open.emplace();
            open->cfg.name = name;
            open->line = no;
            continue;
        }
        const qsizetype eq = t.indexOf(QLatin1Char('='));
        if (eq <= 0)
            return fail(no, QString(), QStringLiteral("expected 'key = value' or '[setting]'"));
        const QString key = t.left(eq).trimmed().toLower();
        const QString value = t.mid(eq + 1).trimmed();
        const bool known = knownKeys().contains(key);
        if (!known && !looksLikeKey(key))
            return fail(no, QString(), QStringLiteral("expected 'key = value' with a known key"));
        if (!open)
            return fail(no, key, QStringLiteral("comes before the first [setting]"));
        if (!known) {
            QStringList sorted = knownKeys();
            sorted.sort();
            return fail(no, key, QStringLiteral("unknown; known keys: %1").arg(sorted.join(QStringLiteral(", "))));
        }
        if (open->seen.contains(key))
            return fail(no, key,
                        QStringLiteral("given twice in [%1] (first on line %2)")
                            .arg(open->cfg.name)
                            .arg(open->seen.value(key)));
        open->seen.insert(key, no);
        ServerConfig& c = open->cfg;
        bool b = false;
        if (key == QLatin1String("host")) {
            c.host = value;
        } else if (key == QLatin1String("port")) {
            bool ok = false;
            const int p = value.toInt(&ok);
            c.port = ok ? p : 0;
        } else if (key == QLatin1String("tls") || key == QLatin1String("tls_verify") ||
                   key == QLatin1String("sasl_required") || key == QLatin1String("autoconnect") ||
                   key == QLatin1String("plaintext_password")) {
            if (!parseBool(value, b))
                return fail(no, key, QStringLiteral("wants true or false"));
            (key == QLatin1String("tls")                  ? c.tls
             : key == QLatin1String("tls_verify")         ? c.tlsVerify
             : key == QLatin1String("sasl_required")      ? c.saslRequired
             : key == QLatin1String("plaintext_password") ? c.plaintextPassword
                                                          : c.autoconnect) = b;
        } else if (key == QLatin1String("proxy_user")) {
            // Resolved now: the account must exist when the file is read.
            c.proxyUid = accountUid(value);
            if (c.proxyUid < 0)
                return fail(no, key, QStringLiteral("names no account on this machine"));
        } else if (key == QLatin1String("sasl_mechanism")) {
            c.saslMechanism = value.toUpper();
        } else if (key == QLatin1String("tls_fingerprint")) {
            if (const auto p = parseFingerprints(value, c.tlsFingerprints))
                return fail(no, key, *p);
        } else if (key == QLatin1String("tls_ca")) {
            c.tlsCa = resolvePath(value, path);
        } else if (key == QLatin1String("tls_cert")) {
            c.tlsCert = resolvePath(value, path);
        } else if (key == QLatin1String("tls_key")) {
            c.tlsKey = resolvePath(value, path);
        } else if (key == QLatin1String("nick")) {
            c.nick = value;
        } else if (key == QLatin1String("user")) {
            c.user = value;
        } else if (key == QLatin1String("realname")) {
            c.realname = value;
        } else if (key == QLatin1String("password")) {
            c.password = value;
        } else if (key == QLatin1String("sasl_user")) {
            c.saslUser = value;
        } else if (key == QLatin1String("sasl_password")) {
            c.saslPassword = value;
        } else if (key == QLatin1String("channels")) {
            if (const auto p = parseChannels(value, c.channels, c.channelKeys))
                return fail(no, key, *p);
        } else if (key == QLatin1String("charset")) {
            c.charset = value;
        }
        // An empty user or realname takes the nick when the section ends.
        const bool defaulted = value.isEmpty() && (key == QLatin1String("user") || key == QLatin1String("realname"));
        if (!defaulted)
            if (const auto p = keyProblem(c, key))
                return fail(no, key, *p);
    }
    if (!close())
        return r;
    if (r.servers.isEmpty())
        return fail(lines.size(), QString(), QStringLiteral("no [setting] section"));
    return r;
}

ConfigResult loadConfig(const QString& path) {
    ConfigResult r;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        r.error = QStringLiteral("%1: cannot read the settings file: %2").arg(path, f.errorString());
        return r;
    }
    if (f.size() > MaxFileBytes) {
        r.error = QStringLiteral("%1: the settings file is larger than 1 MiB").arg(path);
        return r;
    }
    r = parseConfig(path, f.read(MaxFileBytes + 1));
    bool secret = false;
    for (const ServerConfig& c : std::as_const(r.servers))
        secret = secret || !c.password.isEmpty() || !c.saslPassword.isEmpty() || !c.channelKeys.isEmpty();
    for (const ServerConfig& c : std::as_const(r.servers))
        if (c.tls && !c.tlsVerify && c.tlsFingerprints.isEmpty())
            r.warnings << QStringLiteral("[%1]: tls_verify = false: the server's certificate is not checked, so "
                                         "whoever sits in between can read what is sent, passwords too")
                              .arg(c.name);
    struct stat st {};
    if (secret && ::stat(QFile::encodeName(path).constData(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)))
        r.warnings << QStringLiteral("%1 holds a password and others may read it; run: chmod 600 %1").arg(path);
    return r;
}

} // namespace irc
