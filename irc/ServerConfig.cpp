#include "ServerConfig.h"

#include "IrcText.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <sys/stat.h>

namespace irc {
namespace {

const QStringList& knownKeys() {
    static const QStringList keys{
        QStringLiteral("host"),       QStringLiteral("port"),          QStringLiteral("tls"),
        QStringLiteral("tls_verify"), QStringLiteral("tls_ca"),        QStringLiteral("nick"),
        QStringLiteral("user"),       QStringLiteral("realname"),      QStringLiteral("password"),
        QStringLiteral("sasl_user"),  QStringLiteral("sasl_password"), QStringLiteral("channels"),
        QStringLiteral("charset"),    QStringLiteral("autoconnect")};
    return keys;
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

// A word that goes into an IRC line as one parameter.
bool isWord(const QString& v) {
    return !v.isEmpty() && !v.contains(QLatin1Char(' ')) && !v.contains(QLatin1Char(',')) &&
           !v.startsWith(QLatin1Char(':'));
}

} // namespace

QString defaultConfigPath() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/tolvane/kavori-irc.ini");
}

ConfigResult parseConfig(const QString& path, const QByteArray& content) {
    ConfigResult r;
    auto fail = [&](int line, const QString& key, const QString& what) {
        r.servers.clear();
        r.error = key.isEmpty() ? QStringLiteral("%1:%2: %3").arg(path).arg(line).arg(what)
                                : QStringLiteral("%1:%2: key '%3': %4").arg(path).arg(line).arg(key, what);
        return r;
    };
    if (content.contains('\0'))
        return fail(1, QString(), QStringLiteral("the file holds a NUL byte"));
    const QStringList lines = QString::fromUtf8(content).split(QLatin1Char('\n'));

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
        if (c.saslUser.isEmpty() != c.saslPassword.isEmpty()) {
            const QString key = c.saslUser.isEmpty() ? QStringLiteral("sasl_user") : QStringLiteral("sasl_password");
            fail(open->line, key,
                 QStringLiteral("missing in section [%1]: SASL needs both sasl_user and sasl_password").arg(c.name));
            return false;
        }
        if (!open->seen.contains(QStringLiteral("port")))
            c.port = c.tls ? 6697 : 6667;
        if (c.user.isEmpty())
            c.user = c.nick;
        if (c.realname.isEmpty())
            c.realname = c.nick;
        r.servers << c;
        open.reset();
        return true;
    };

    for (int i = 0; i < lines.size(); ++i) {
        const int no = i + 1;
        QString line = lines.at(i);
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        const QString t = line.trimmed();
        if (t.isEmpty() || t.startsWith(QLatin1Char('#')) || t.startsWith(QLatin1Char(';')))
            continue;
        if (t.startsWith(QLatin1Char('['))) {
            if (!t.endsWith(QLatin1Char(']')))
                return fail(no, QString(), QStringLiteral("a section line must end with ']'"));
            if (!close())
                return r;
            const QString name = t.mid(1, t.size() - 2).trimmed();
            // The name goes into space-separated lists (operation 26).
            if (name.isEmpty() || name.contains(QLatin1Char(' ')))
                return fail(no, QString(), QStringLiteral("a setting name must be one word, got '[%1]'").arg(name));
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
            return fail(no, QString(), QStringLiteral("expected 'key = value' or '[setting]', got '%1'").arg(t));
        const QString key = t.left(eq).trimmed().toLower();
        const QString value = t.mid(eq + 1).trimmed();
        if (!open)
            return fail(no, key, QStringLiteral("comes before the first [setting]"));
        if (!knownKeys().contains(key))
            return fail(no, key, QStringLiteral("unknown; known keys: %1").arg(knownKeys().join(QStringLiteral(", "))));
        if (open->seen.contains(key))
            return fail(no, key,
                        QStringLiteral("given twice in [%1] (first on line %2)")
                            .arg(open->cfg.name)
                            .arg(open->seen.value(key)));
        open->seen.insert(key, no);
        ServerConfig& c = open->cfg;
        bool b = false;
        if (key == QLatin1String("host")) {
            if (!isWord(value))
                return fail(no, key, QStringLiteral("wants a host name or address"));
            c.host = value;
        } else if (key == QLatin1String("port")) {
            bool ok = false;
            const int p = value.toInt(&ok);
            if (!ok || p < 1 || p > 65535)
                return fail(no, key, QStringLiteral("wants a number from 1 to 65535, got '%1'").arg(value));
            c.port = p;
        } else if (key == QLatin1String("tls") || key == QLatin1String("tls_verify") ||
                   key == QLatin1String("autoconnect")) {
            if (!parseBool(value, b))
                return fail(no, key, QStringLiteral("wants true or false, got '%1'").arg(value));
            (key == QLatin1String("tls")          ? c.tls
             : key == QLatin1String("tls_verify") ? c.tlsVerify
                                                  : c.autoconnect) = b;
        } else if (key == QLatin1String("tls_ca")) {
            c.tlsCa = value;
        } else if (key == QLatin1String("nick") || key == QLatin1String("user")) {
            if (!isWord(value))
                return fail(no, key, QStringLiteral("wants one word, got '%1'").arg(value));
            (key == QLatin1String("nick") ? c.nick : c.user) = value;
        } else if (key == QLatin1String("realname")) {
            c.realname = value;
        } else if (key == QLatin1String("password")) {
            c.password = value;
        } else if (key == QLatin1String("sasl_user")) {
            c.saslUser = value;
        } else if (key == QLatin1String("sasl_password")) {
            c.saslPassword = value;
        } else if (key == QLatin1String("channels")) {
            c.channels.clear();
            for (const QString& ch : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                const QString name = ch.trimmed();
                if (name.contains(QLatin1Char(' ')))
                    return fail(no, key, QStringLiteral("a channel name holds no space, got '%1'").arg(name));
                if (!name.isEmpty())
                    c.channels << name;
            }
        } else if (key == QLatin1String("charset")) {
            if (!Codec::isKnown(value))
                return fail(no, key, QStringLiteral("unknown character set '%1'").arg(value));
            c.charset = value;
        }
    }
    if (!close())
        return r;
    if (r.servers.isEmpty())
        return fail(lines.size(), QString(), QStringLiteral("no [setting] section"));
    return r;
}

ConfigResult loadConfig(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        ConfigResult r;
        r.error = QStringLiteral("%1: cannot read the settings file: %2").arg(path, f.errorString());
        return r;
    }
    ConfigResult r = parseConfig(path, f.readAll());
    bool secret = false;
    for (const ServerConfig& c : std::as_const(r.servers))
        secret = secret || !c.password.isEmpty() || !c.saslPassword.isEmpty();
    struct stat st {};
    if (secret && ::stat(QFile::encodeName(path).constData(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)))
        r.warnings << QStringLiteral("%1 holds a password and others may read it; run: chmod 600 %1").arg(path);
    return r;
}

QString configHelp() {
    return QStringLiteral("Settings file (--config FILE, default $XDG_CONFIG_HOME/tolvane/kavori-irc.ini):\n"
                          "one [section] per server setting, named after the setting; its number\n"
                          "(operation 9) is its place in the file, from 1. Keys:\n"
                          "  host          server name or address (required)\n"
                          "  port          default 6667, or 6697 with tls\n"
                          "  tls           true/false (default false)\n"
                          "  tls_verify    check the server's certificate (default true)\n"
                          "  tls_ca        a PEM file of certificates to trust besides the system's\n"
                          "  nick          the nick (required)\n"
                          "  user          user name (default: the nick)\n"
                          "  realname      real name (default: the nick)\n"
                          "  password      server password (PASS)\n"
                          "  sasl_user     SASL PLAIN account\n"
                          "  sasl_password SASL PLAIN password\n"
                          "  channels      comma-separated, joined after registration\n"
                          "  charset       default UTF-8; e.g. ISO-2022-JP\n"
                          "  autoconnect   connect at start (default true)\n"
                          "Lines starting with # or ; are comments. A bad file stops the program\n"
                          "with exit status 2 and names the file, the line and the key.\n");
}

} // namespace irc
