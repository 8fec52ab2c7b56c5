/*
 * Reads the INI-style settings file into ServerConfig entries, one per [section], and checks them.
 * One static table of SettingKey entries drives all of it: readKey stores a raw value according to
 * the key's type, keyProblem applies the type's range and then the key's own check, fill supplies
 * defaults that depend on other keys, and configHelp prints the same table as help text.
 * parseConfig checks each key as it is read and checks the whole section again when the next
 * section or the end of the file closes it. The first problem clears every result and names the
 * file, line and key. loadConfig reads the file through readOwnFile, parses it, and adds warnings
 * about unchecked TLS and files others may read.
 */
#include "ServerConfig.h"

#include "ConfigRules.h"
#include "OutgoingQueue.h"
#include "OwnFile.h"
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

#include <vector>

namespace irc {
namespace {

// A settings file or a PEM file bigger than this is a mistake, not a setting.
constexpr qint64 MaxFileBytes = 1 << 20;

// key is the setting key the problem is reported under; "name" stands for the section name and is
// reported without a key.
struct Problem {
    QString key;
    QString what;
};

// An account name, or a uid, as the password file has it; -1 for none.
qint64 accountUid(const QString& value) {
    // An empty value skips the name lookup and goes straight to the numeric parse, which fails for
    // it, giving -1.
    const QByteArray name = value.toUtf8();
    // Scratch space for the strings getpwnam_r and getpwuid_r fill in; pw points into it.
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    // The account name is tried first, so a value such as "1000" is taken as a name if an account
    // has that name, and otherwise as a uid.
    if (!name.isEmpty() && ::getpwnam_r(name.constData(), &pw, buffer.data(), buffer.size(), &found) == 0 && found)
        return qint64(found->pw_uid);
    bool number = false;
    const uint uid = value.toUInt(&number);
    // A number counts only when an account with that uid exists, so an unused uid also yields -1.
    if (number && ::getpwuid_r(uid_t(uid), &pw, buffer.data(), buffer.size(), &found) == 0 && found)
        return qint64(uid);
    return -1;
}

// Matching ignores case, so "Yes" and "ON" are taken. For any other word out is left unchanged and
// false is returned.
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

// Returns the reason the file cannot serve, or nothing. key false asks for at least one
// certificate; key true asks for a private key.
std::optional<QString> pemFileProblem(const QString& path, bool key) {
    const OwnFile f = readOwnFile(path, MaxFileBytes);
    switch (f.state) {
    case OwnFile::State::Read: break;
    case OwnFile::State::Refused: return QStringLiteral("not reading %1: %2").arg(path, f.problem);
    case OwnFile::State::TooLarge: return QStringLiteral("%1 is larger than 1 MiB").arg(path);
    // Any other read state, such as a missing file, is reported with the reader's own reason.
    default: return QStringLiteral("cannot read %1: %2").arg(path, f.problem);
    }
    const QByteArray& pem = f.bytes;
    if (!key) {
        if (QSslCertificate::fromData(pem, QSsl::Pem).isEmpty())
            return QStringLiteral("%1 holds no PEM certificate").arg(path);
        return std::nullopt;
    }
    // Each algorithm is tried in turn, and the first one that parses the bytes as a private key
    // without a passphrase accepts the file.
    for (QSsl::KeyAlgorithm a : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa})
        if (!QSslKey(pem, a, QSsl::Pem, QSsl::PrivateKey).isNull())
            return std::nullopt;
    return QStringLiteral("%1 holds no unencrypted PEM private key (RSA, EC or DSA)").arg(path);
}

// maxBytes limits the UTF-8 length, not the character count; for example "é" counts as two bytes.
std::optional<QString> secretProblem(const QString& secret, int maxBytes) {
    if (!isLineSafe(secret))
        return QStringLiteral("holds CR, LF or NUL");
    // The message leaves out the secret itself and gives only the limit.
    if (secret.toUtf8().size() > maxBytes)
        return QStringLiteral("is longer than %1 bytes").arg(maxBytes);
    return std::nullopt;
}

// Channels as the file writes them: "#a, #keyed secret". Messages name an
// item by its place, never by its text, which may hold a key.
std::optional<QString> parseChannels(const QString& value, QStringList& names, QMap<QString, QString>& keys) {
    // Both outputs are cleared first, so a value given twice or a failed parse never mixes with
    // earlier contents.
    names.clear();
    keys.clear();
    static const QRegularExpression blanks(QStringLiteral("[ \t]+"));
    // Empty items still advance the count, so "#a, , #b x y" reports item 3, which is its place in
    // the text.
    int item = 0;
    for (const QString& raw : value.split(QLatin1Char(','))) {
        ++item;
        // Runs of spaces and tabs separate the name from its key; leading and trailing blanks are
        // dropped.
        const QStringList words = raw.split(blanks, Qt::SkipEmptyParts);
        if (words.isEmpty())
            continue;
        // The message gives only the item's number, because its words may include a key.
        if (words.size() > 2)
            return QStringLiteral("item %1 is more than a channel and its key").arg(item);
        // A name given twice is kept twice here, and its later key replaces the earlier one;
        // channelsProblem then reports the repeat.
        names << words[0];
        if (words.size() == 2)
            keys.insert(words[0], words[1]);
    }
    return std::nullopt;
}

// Each problem names a channel by its 1-based place in the list, so no key ever shows up in a
// message.
std::optional<QString> channelsProblem(const ServerConfig& c, const Codec& codec) {
    if (c.channels.size() > bounds::Channels)
        return QStringLiteral("holds more than %1 channels").arg(bounds::Channels);
    // Checks run in order for each channel: its name rules, whether the charset can carry it,
    // repeats, and then its key.
    for (qsizetype i = 0; i < c.channels.size(); ++i) {
        const QString& name = c.channels[i];
        if (const auto p = channelProblem(name))
            return QStringLiteral("channel %1 %2").arg(i + 1).arg(*p);
        if (!fits(name, codec))
            return QStringLiteral("channel %1 holds a character %2 cannot carry").arg(i + 1).arg(codec.name());
        // indexOf finds the first occurrence, so only the second and later copies of a name are
        // reported, using the later copy's place.
        if (c.channels.indexOf(name) != i)
            return QStringLiteral("channel %1 is given twice").arg(i + 1);
        if (!c.channelKeys.contains(name))
            continue;
        // For "#keyed secret" the length test encodes "JOIN #keyed secret" in the server's charset
        // and compares its bytes with MaxLineBytes.
        const QString key = c.channelKeys.value(name);
        if (const auto p = channelKeyProblem(key))
            return QStringLiteral("the key of channel %1 %2").arg(i + 1).arg(*p);
        if (!fits(key, codec))
            return QStringLiteral("the key of channel %1 holds a character %2 cannot carry")
                .arg(i + 1)
                .arg(codec.name());
        // Every channel is joined again at each registration; one that does
        // not fit a JOIN line with its key could never be.
        if (codec.encode(QStringLiteral("JOIN ") + name + QLatin1Char(' ') + key).size() > MaxLineBytes)
            return QStringLiteral("channel %1 with its key does not fit one JOIN line (%2 bytes in %3)")
                .arg(i + 1)
                .arg(MaxLineBytes)
                .arg(codec.name());
    }
    // A key whose channel is not in the list is reported without naming the channel or the key.
    for (auto it = c.channelKeys.cbegin(); it != c.channelKeys.cend(); ++it)
        if (!c.channels.contains(it.key()))
            return QStringLiteral("a key is given for a channel that is not in the list");
    return std::nullopt;
}

// "~/x" is in the home folder; any other relative name is beside the
// settings file, wherever the program was started.
QString resolvePath(const QString& value, const QString& configPath) {
    // An empty value stays empty, so an unset file key still tests as empty in later checks.
    if (value.isEmpty())
        return value;
    // "~/certs/a.pem" becomes the home folder followed by "/certs/a.pem"; mid(1) keeps the slash.
    if (value.startsWith(QLatin1String("~/")))
        return QDir::homePath() + value.mid(1);
    if (QDir::isAbsolutePath(value))
        return value;
    // Relative names are joined to the settings file's folder; with the file at "/etc/x/c.ini",
    // "certs/a.pem" becomes "/etc/x/certs/a.pem".
    return QDir(QFileInfo(configPath).absolutePath()).filePath(value);
}

// A value in the server's character set, and by the rules servers keep.
std::optional<QString> carried(const QString& value, const Codec& codec,
                               const std::function<std::optional<QString>(const QString&)>& rules) {
    // The key's own rules run first, so their message wins over the charset one.
    if (const auto p = rules(value))
        return p;
    if (!fits(value, codec))
        return QStringLiteral("holds a character %1 cannot carry").arg(codec.name());
    return std::nullopt;
}

using Type = SettingKey::Type;

// GCC 12 warns of every member a designated initializer leaves to its
// default, although each has one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
QList<SettingKey> makeSettingKeys() {
    // Builds a check for a file key: an empty path is accepted, and any other path must hold a
    // usable PEM certificate or key.
    const auto pem = [](QString ServerConfig::*field, bool key) {
        return [field, key](const ServerConfig& c, const Codec&) {
            return (c.*field).isEmpty() ? std::nullopt : pemFileProblem(c.*field, key);
        };
    };
    // Builds a fill that copies the nick into an empty field. Fills run at the end of a section,
    // when the nick has already been read.
    const auto sameAsNick = [](QString ServerConfig::*field) {
        return [field](ServerConfig& c, bool) {
            if ((c.*field).isEmpty())
                c.*field = c.nick;
        };
    };
    // The table's order is the order of the help text, of the defaults set by the constructor, and
    // of the checks in firstProblem, except that charset is checked first.
    return {
        {.name = "host",
         .required = true,
         .most = bounds::HostChars,
         .text = &ServerConfig::host,
         .check = [](const ServerConfig& c, const Codec&) { return hostProblem(c.host); },
         .help = "server name or address: at most %2 characters, no space or comma"},
        {.name = "port",
         .type = Type::Number,
         .byDefault = "6667",
         .least = 1,
         .most = 65535,
         .number = &ServerConfig::port,
         .fill =
             [](ServerConfig& c, bool given) {
                 // 6697 replaces the default only when the port was not given; a port set
                 // explicitly stays as written, even with tls on.
                 if (!given && c.tls)
                     c.port = 6697;
             },
         .help = "%1 to %2; 6697 when tls is on and no port is given"},
        {.name = "tls",
         .type = Type::Flag,
         .byDefault = "false",
         .flag = &ServerConfig::tls,
         .help = "connect with TLS"},
        {.name = "tls_verify",
         .type = Type::Flag,
         .byDefault = "true",
         .flag = &ServerConfig::tlsVerify,
         .help = "check the server's certificate (false warns at start)"},
        {.name = "tls_ca",
         .type = Type::File,
         .text = &ServerConfig::tlsCa,
         .check = pem(&ServerConfig::tlsCa, false),
         .help = "a PEM file of certificates to trust besides the system's"},
        {.name = "tls_fingerprint",
         .type = Type::List,
         .read = [](ServerConfig& c, const QString& v) { return parseFingerprints(v, c.tlsFingerprints); },
         .help = "one or more SHA-256 fingerprints of the server's certificate (hex, colons allowed, "
                 "comma-separated): a match is taken whatever its chain and name, anything else refused; needs "
                 "tls"},
        {.name = "tls_cert",
         .type = Type::File,
         .text = &ServerConfig::tlsCert,
         .check = pem(&ServerConfig::tlsCert, false),
         .help = "a PEM client certificate (SASL EXTERNAL, CertFP); needs tls"},
        {.name = "tls_key",
         .type = Type::File,
         .text = &ServerConfig::tlsKey,
         .check = pem(&ServerConfig::tlsKey, true),
         .help = "its unencrypted PEM private key; both tls_cert and tls_key or neither"},
        {.name = "nick",
         .required = true,
         .most = bounds::NickChars,
         .text = &ServerConfig::nick,
         .check =
             [](const ServerConfig& c, const Codec& codec) {
                 return carried(c.nick, codec, [](const QString& v) { return nickProblem(v); });
             },
         .help = "the nick: 1 to %2 characters, no space, control character or any of , ! @ * ? . and not "
                 "starting with # & : $ - or a digit"},
        {.name = "user",
         .most = bounds::UserChars,
         .text = &ServerConfig::user,
         .check =
             [](const ServerConfig& c, const Codec& codec) {
                 return carried(c.user, codec, [](const QString& v) { return userProblem(v); });
             },
         .fill = sameAsNick(&ServerConfig::user),
         .help = "user name (default: the nick): 1 to %2 characters, no space, @ or control character"},
        {.name = "realname",
         .most = bounds::RealnameBytes,
         .text = &ServerConfig::realname,
         .check =
             [](const ServerConfig& c, const Codec& codec) {
                 return carried(c.realname, codec, [&](const QString& v) { return realnameProblem(v, codec); });
             },
         .fill = sameAsNick(&ServerConfig::realname),
         .help = "real name (default: the nick): at most %2 bytes, no control character"},
        {.name = "password",
         .type = Type::Secret,
         .most = bounds::PasswordBytes,
         .text = &ServerConfig::password,
         .help = "server password (PASS), at most %2 bytes"},
        {.name = "sasl_user",
         .type = Type::Secret,
         .most = bounds::PasswordBytes,
         .text = &ServerConfig::saslUser,
         .help = "SASL account, at most %2 bytes"},
        {.name = "sasl_password",
         .type = Type::Secret,
         .most = bounds::SaslPasswordBytes,
         .text = &ServerConfig::saslPassword,
         .help = "SASL password, at most %2 bytes (sent in pieces); both sasl_user and sasl_password or neither"},
        {.name = "sasl_required",
         .type = Type::Flag,
         .byDefault = "true",
         .flag = &ServerConfig::saslRequired,
         .help = "with sasl_user or sasl_mechanism, a SASL that does not succeed ends the connection; false: "
                 "register without it"},
        {.name = "sasl_mechanism",
         .type = Type::Choice,
         .choices = saslMechanismNames(),
         .text = &ServerConfig::saslMechanism,
         .help = "%3: use only this one, and fail SASL when the server does not list it (default: the first the "
                 "server lists, in that order, EXTERNAL with tls_cert and the others with sasl_user; PLAIN or "
                 "EXTERNAL when it lists none; a password the server refuses ends SASL, and no other mechanism "
                 "sends it again)"},
        {.name = "plaintext_password",
         .type = Type::Flag,
         .byDefault = "false",
         .flag = &ServerConfig::plaintextPassword,
         .help = "true: send password and SASL PLAIN without TLS to a host that is not this machine (false: "
                 "such a setting is bad; to localhost, 127.0.0.1 or ::1 it is allowed, and sent only once the "
                 "kernel says that you hold the listener and the connection)"},
        {.name = "proxy_user",
         .type = Type::Account,
         .read = [](ServerConfig& c, const QString& v) -> std::optional<QString> {
             // Resolved now: the account must exist when the file is read.
             c.proxyUid = accountUid(v);
             // proxyUid holds -1 both when the key is absent and when the account is unknown; the
             // second case is rejected here.
             if (c.proxyUid < 0)
                 return QStringLiteral("names no account on this machine");
             return std::nullopt;
         },
         .help = "an account name or uid whose loopback listener may also take the password in plain text: a "
                 "bouncer that runs under an account of its own (default: yours alone)"},
        {.name = "channels",
         .type = Type::List,
         .most = bounds::Channels,
         .read = [](ServerConfig& c, const QString& v) { return parseChannels(v, c.channels, c.channelKeys); },
         .check = [](const ServerConfig& c, const Codec& codec) { return channelsProblem(c, codec); },
         .help =
             "at most %2, comma-separated, each \"#channel\" or \"#channel key\" (channels = #a, #keyed "
             "secret); a name starts with # & + or !. At every registration they are joined in as few JOIN "
             "lines as fit, those with keys first; a channel with its key fits one line (510 bytes in the charset). "
             "Only names the server takes are joined: its CHANTYPES (# and & until it names them) and CHANNELLEN"},
        {.name = "charset",
         .byDefault = "UTF-8",
         .text = &ServerConfig::charset,
         .check = [](const ServerConfig& c, const Codec&) { return charsetProblem(c.charset); },
         .help = "any set that keeps ASCII as ASCII, e.g. ISO-2022-JP, ISO-8859-1, Shift_JIS (not UTF-16 or "
                 "UTF-32)"},
        {.name = "autoconnect",
         .type = Type::Flag,
         .byDefault = "true",
         .flag = &ServerConfig::autoconnect,
         .help = "connect at start"},
    };
}
#pragma GCC diagnostic pop

// Linear search over the static table. The pointer returned stays valid for the whole program
// because the table is never rebuilt.
const SettingKey* findKey(const QString& name) {
    for (const SettingKey& k : settingKeys())
        if (k.name == name)
            return &k;
    return nullptr;
}

// The value as written into the setting, by the key's type; the reason
// when it cannot be.
std::optional<QString> readKey(const SettingKey& k, ServerConfig& c, const QString& value, const QString& path) {
    // Only a value of the wrong form is rejected here; ranges, lengths and per-key rules are left
    // to keyProblem.
    switch (k.type) {
    case Type::Text:
    // Text and Secret are stored exactly as written, after the caller has trimmed them.
    case Type::Secret: c.*k.text = value; return std::nullopt;
    // File paths are stored already resolved, so later checks and readers see an absolute or
    // home-based path.
    case Type::File: c.*k.text = resolvePath(value, path); return std::nullopt;
    // Stored in upper case, so "scram-sha-256" matches the mechanism names in choices.
    case Type::Choice: c.*k.text = value.toUpper(); return std::nullopt;
    case Type::Flag:
        if (!parseBool(value, c.*k.flag))
            return QStringLiteral("wants true or false");
        return std::nullopt;
    // An unparsable number is stored as least - 1 instead of failing here; with port "abc" that
    // gives 0, and keyProblem then says "wants a number from 1 to 65535".
    case Type::Number: {
        bool ok = false;
        const int n = value.toInt(&ok);
        c.*k.number = ok ? n : k.least - 1;
        return std::nullopt; // the range is the check's
    }
    // Lists and accounts need their own parsers, which may also write fields other than the key's
    // own.
    case Type::List:
    case Type::Account: return k.read(c, value);
    }
    return std::nullopt;
}

// One key of a setting, by the rules of the file: its type's, then its own.
std::optional<QString> keyProblem(const ServerConfig& c, const SettingKey& k) {
    // The type rule runs before the key's own check, and only the first problem found is returned.
    switch (k.type) {
    case Type::Number:
        if (c.*k.number < k.least || c.*k.number > k.most)
            return QStringLiteral("wants a number from %1 to %2").arg(k.least).arg(k.most);
        break;
    case Type::Secret:
        if (const auto p = secretProblem(c.*k.text, k.most))
            return p;
        break;
    case Type::Choice:
        if (!(c.*k.text).isEmpty() && !k.choices.contains(c.*k.text))
            return QStringLiteral("wants one of %1").arg(k.choices.join(QStringLiteral(", ")));
        break;
    default: break;
    }
    // The codec is built from the setting's own charset on each call, which is why firstProblem
    // checks charset before anything else.
    return k.check ? k.check(c, Codec(c.charset)) : std::nullopt;
}

// What would go in plain text over a network, unless the user said so.
std::optional<Problem> plaintextProblem(const ServerConfig& c) {
    // Nothing is exposed with TLS, with explicit permission, or toward this machine, so no further
    // checks are needed.
    if (c.tls || c.plaintextPassword || isLoopbackHost(c.host))
        return std::nullopt;
    const QString way = QStringLiteral("; set tls = true, or plaintext_password = true to send it anyway");
    // The server password is reported ahead of SASL, so a setting with both names "password"
    // first.
    if (!c.password.isEmpty())
        return Problem{QStringLiteral("password"),
                       QStringLiteral("would go in plain text to a host that is not this machine") + way};
    // An empty mechanism counts as PLAIN because PLAIN can be picked when the server lists no
    // mechanism; an explicit SCRAM choice avoids the problem.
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
    // Each pair names whichever of its two keys is empty, so the message points to the key that is
    // missing.
    if (c.saslUser.isEmpty() != c.saslPassword.isEmpty())
        return Problem{c.saslUser.isEmpty() ? QStringLiteral("sasl_user") : QStringLiteral("sasl_password"),
                       QStringLiteral("SASL needs both sasl_user and sasl_password")};
    if (c.tlsCert.isEmpty() != c.tlsKey.isEmpty())
        return Problem{c.tlsCert.isEmpty() ? QStringLiteral("tls_cert") : QStringLiteral("tls_key"),
                       QStringLiteral("a client certificate needs both tls_cert and tls_key")};
    // A mechanism without a password needs a client certificate, and one with a password needs the
    // SASL account; a mechanism not given or not known is skipped here.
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
    // Checked here as well as during parsing because problemWith may be given a ServerConfig that
    // no file produced.
    if (c.name.isEmpty() || c.name.contains(QLatin1Char(' ')) || hasControl(c.name) || c.name.size() > 100)
        return Problem{QStringLiteral("name"), QStringLiteral("a setting name is one word of at most 100 characters")};
    // The character set first, since other values must fit it.
    const SettingKey* charset = findKey(QStringLiteral("charset"));
    // findKey cannot return null here, because "charset" is an entry in the table.
    if (const auto p = keyProblem(c, *charset))
        return Problem{charset->name, *p};
    // charset is skipped in this loop because it was checked just above.
    for (const SettingKey& k : settingKeys())
        if (&k != charset)
            if (const auto p = keyProblem(c, k))
                return Problem{k.name, *p};
    if (const auto p = pairProblem(c))
        return p;
    // Rules that link keys come after every key has passed its own checks, so each message assumes
    // well-formed values.
    if (!c.tlsCert.isEmpty() && !c.tls)
        return Problem{QStringLiteral("tls_cert"), QStringLiteral("a client certificate needs tls = true")};
    if (!c.tlsFingerprints.isEmpty() && !c.tls)
        return Problem{QStringLiteral("tls_fingerprint"), QStringLiteral("a pinned certificate needs tls = true")};
    // The plaintext check comes last; it is the only one that depends on whether the host is this
    // machine.
    return plaintextProblem(c);
}

// A name a user typed may be shown; anything else may be a secret cut loose
// from its line.
bool looksLikeKey(const QString& key) {
    // Only lower-case words of up to 32 characters count, so a stray line holding a secret is
    // never echoed back as a key name.
    static const QRegularExpression word(QStringLiteral("^[a-z][a-z0-9_]{0,31}$"));
    return word.match(key).hasMatch();
}

} // namespace

std::optional<QString> problemWith(const ServerConfig& config) {
    // Problems with the section name are reported as "setting name" because that check has no key.
    if (const auto p = firstProblem(config))
        return p->key == QLatin1String("name") ? QStringLiteral("setting name: %1").arg(p->what)
                                               : QStringLiteral("key '%1': %2").arg(p->key, p->what);
    return std::nullopt;
}

QString defaultConfigPath() {
    // The path is built from the user's configuration folder, under the fixed subfolder and file
    // name below.
    const std::string config = trust::UserFolders::current().configHome;
    return QFile::decodeName(QByteArray::fromStdString(config)) + QStringLiteral("/tolvane/kavori-irc.ini");
}

ServerConfig::ServerConfig() {
    // Each default goes through readKey as if written in a file; the path is empty, so a File
    // default would not be resolved against any folder.
    for (const SettingKey& k : settingKeys())
        if (!k.byDefault.isEmpty())
            readKey(k, *this, k.byDefault, QString());
}

const QList<SettingKey>& settingKeys() {
    // Built on the first call and shared afterwards; lambdas in the table hold member pointers,
    // not per-config state.
    static const QList<SettingKey> keys = makeSettingKeys();
    return keys;
}

ConfigResult parseConfig(const QString& path, const QByteArray& content) {
    ConfigResult r;
    // Every error clears all servers, so a failed parse never returns a partial list, and the
    // lambda's result can be returned directly.
    auto fail = [&](int line, const QString& key, const QString& what) {
        r.servers.clear();
        r.error = key.isEmpty() ? QStringLiteral("%1:%2: %3").arg(path).arg(line).arg(what)
                                : QStringLiteral("%1:%2: key '%3': %4").arg(path).arg(line).arg(key, what);
        return r;
    };
    // The same 1 MiB limit that readOwnFile applies also holds for content passed in directly.
    if (content.size() > MaxFileBytes)
        return fail(1, QString(), QStringLiteral("the file is larger than 1 MiB"));
    // A final newline leaves one empty entry at the end, which the loop skips as a blank line.
    const QList<QByteArray> lines = content.split('\n');

    // The section being read, with the line of its header for messages about the section as a
    // whole.
    struct Open {
        ServerConfig cfg;
        int line = 0;
        // Maps each key to the line it was given on; used to report repeats and to place
        // section-level problems at the line of the key involved.
        QHash<QString, int> seen; // key -> line
    };
    std::optional<Open> open;
    QSet<QString> names;

    // Checks a finished section and applies the defaults that depend on other keys.
    auto close = [&]() -> bool {
        // No section is open before the first header, so there is nothing to check.
        if (!open)
            return true;
        ServerConfig& c = open->cfg;
        for (const SettingKey& k : settingKeys()) {
            // Checked only at the close, because a required key may appear anywhere in the
            // section.
            if (k.required && !open->seen.contains(k.name)) {
                fail(open->line, k.name, QStringLiteral("missing in section [%1]").arg(c.name));
                return false;
            }
        }
        // Pairs are checked before fills run, and the problem is reported at the header line as
        // missing from the section.
        if (const auto p = pairProblem(c)) {
            fail(open->line, p->key, QStringLiteral("missing in section [%1]: %2").arg(c.name, p->what));
            return false;
        }
        // Fills run after every key is read, so a fill can rely on other keys, for example the
        // nick for user and realname.
        for (const SettingKey& k : settingKeys())
            if (k.fill)
                k.fill(c, open->seen.contains(k.name));
        // Values that depend on others (a nick the character set cannot
        // carry, a certificate without tls) are named at their own line.
        if (const auto p = firstProblem(c)) {
            // The problem is placed at the line of its key when that key was given, and otherwise
            // at the section header.
            fail(open->seen.value(p->key, open->line), p->key, p->what);
            return false;
        }
        // A section is added only after passing every check, then open is cleared for the next
        // header.
        r.servers << c;
        open.reset();
        return true;
    };

    for (int i = 0; i < lines.size(); ++i) {
        const int no = i + 1;
        QByteArray bytes = lines.at(i);
        // A trailing CR is dropped so files with CRLF line ends read the same as LF ones.
        if (bytes.endsWith('\r'))
            bytes.chop(1);
        // A NUL byte is rejected before decoding, so it never reaches the key and value handling.
        if (bytes.contains('\0'))
            return fail(no, QString(), QStringLiteral("the line holds a NUL byte"));
        // A byte order mark is skipped on the first line only.
        QStringDecoder utf8(QStringConverter::Utf8,
                            i == 0 ? QStringConverter::Flag::Stateless
                                   : QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
        // Only the first line drops a leading byte order mark; on other lines the flag keeps it as
        // a character.
        const QString line = utf8.decode(bytes);
        // Decoding is stateless and per line, so invalid UTF-8 is reported at the line that holds
        // it.
        if (utf8.hasError())
            return fail(no, QString(), QStringLiteral("the line is not UTF-8"));
        // Comments must begin the trimmed line; a # or ; later in a line stays part of the value.
        const QString t = line.trimmed();
        if (t.isEmpty() || t.startsWith(QLatin1Char('#')) || t.startsWith(QLatin1Char(';')))
            continue;
        // Tabs are allowed, as separators in channel lists, and so are removed before looking for
        // control characters.
        if (hasControl(QString(t).remove(QLatin1Char('\t')))) {
            // The key is named only when the text before '=' is a known key, so nothing unknown,
            // which may be a secret, is repeated.
            const QString lead = t.section(QLatin1Char('='), 0, 0).trimmed().toLower();
            return fail(no, t.contains(QLatin1Char('=')) && findKey(lead) ? lead : QString(),
                        QStringLiteral("the line holds a control character"));
        }
        // A line starting with '[' is always taken as a section header and must end with ']'.
        if (t.startsWith(QLatin1Char('['))) {
            if (!t.endsWith(QLatin1Char(']')))
                return fail(no, QString(), QStringLiteral("a section line must end with ']'"));
            // The previous section is checked before a new one opens, so errors come out in file
            // order.
            if (!close())
                return r;
            // Blanks inside the brackets are trimmed, so "[ home ]" names the setting "home".
            const QString name = t.mid(1, t.size() - 2).trimmed();
            // The name goes into the space-separated list of op::ServerList.
            if (name.isEmpty() || name.contains(QLatin1Char(' ')) || name.contains(QLatin1Char('\t')) ||
                name.size() > 100)
                return fail(no, QString(), QStringLiteral("a setting name must be one word of at most 100 characters"));
            // Names are compared exactly, so "Home" and "home" are different settings.
            if (names.contains(name))
                return fail(no, QString(), QStringLiteral("the setting [%1] is given twice").arg(name));
            names.insert(name);
            open.emplace();
            open->cfg.name = name;
            open->line = no;
            continue;
        }
        const qsizetype eq = t.indexOf(QLatin1Char('='));
        // eq is -1 when there is no '=' and 0 when the line starts with '='; both are rejected
        // without showing the text.
        if (eq <= 0)
            return fail(no, QString(), QStringLiteral("expected 'key = value' or '[setting]'"));
        // Key names ignore case; the value keeps its case and only loses surrounding blanks.
        const QString name = t.left(eq).trimmed().toLower();
        const QString value = t.mid(eq + 1).trimmed();
        // null for an unknown key; what follows decides how much of the line the message may show.
        const SettingKey* key = findKey(name);
        // Text that does not even look like a key name is never echoed, even before the first
        // section.
        if (!key && !looksLikeKey(name))
            return fail(no, QString(), QStringLiteral("expected 'key = value' with a known key"));
        // A known or key-shaped name before any header is named in the message, because it passed
        // the checks above.
        if (!open)
            return fail(no, name, QStringLiteral("comes before the first [setting]"));
        // Only a key-shaped name reaches this point, so echoing it in the list of known keys gives
        // nothing away.
        if (!key) {
            QStringList known;
            for (const SettingKey& k : settingKeys())
                known << k.name;
            known.sort();
            return fail(no, name, QStringLiteral("unknown; known keys: %1").arg(known.join(QStringLiteral(", "))));
        }
        // A repeat is rejected instead of replacing the earlier value, and the message gives the
        // earlier line.
        if (open->seen.contains(name))
            return fail(no, name,
                        QStringLiteral("given twice in [%1] (first on line %2)")
                            .arg(open->cfg.name)
                            .arg(open->seen.value(name)));
        // Recorded before reading, so the line is known even when the value turns out to be bad.
        open->seen.insert(name, no);
        // readKey may store a partial value in the section's config, but any error ends the whole
        // parse, so that value is never used.
        if (const auto p = readKey(*key, open->cfg, value, path))
            return fail(no, name, *p);
        // An empty value that the section's end fills (user, realname) is
        // checked then.
        if (!(value.isEmpty() && key->fill))
            if (const auto p = keyProblem(open->cfg, *key))
                return fail(no, name, *p);
    }
    // The last section has no following header, so it is closed here.
    if (!close())
        return r;
    // With no section at all, the error is placed at the last line number, which counts the empty
    // piece after a final newline.
    if (r.servers.isEmpty())
        return fail(lines.size(), QString(), QStringLiteral("no [setting] section"));
    return r;
}

QString configHelp() {
    // The header text is followed by one wrapped entry per key, in table order.
    QString out = QStringLiteral("Settings file (--config FILE, default $XDG_CONFIG_HOME/tolvane/kavori-irc.ini):\n"
                                 "one [section] per server setting, named after the setting (one word, at most\n"
                                 "100 characters); its number (operation 9) is its place in the file, from 1.\n"
                                 "Keys:\n");
    // Entries wrap at 78 columns, with the text starting in column 16.
    constexpr int Width = 78, Indent = 16;
    for (const SettingKey& k : settingKeys()) {
        // Choices are joined as "A, B or C": all but the last separated by commas, then " or " and
        // the last. A single choice appears alone, and none gives an empty string.
        QString choices = k.choices.mid(0, k.choices.size() - 1).join(QStringLiteral(", "));
        if (k.choices.size() > 1)
            choices += QStringLiteral(" or ");
        // value() returns an empty string for index -1, so a key with no choices adds nothing.
        choices += k.choices.value(k.choices.size() - 1);
        QString text = QString(k.help)
                           .replace(QLatin1String("%1"), QString::number(k.least))
                           .replace(QLatin1String("%2"), QString::number(k.most))
                           .replace(QLatin1String("%3"), choices);
        // A required key shows "(required)" even if it has a default, and a key with neither shows
        // no note.
        if (k.required)
            text += QStringLiteral(" (required)");
        else if (!k.byDefault.isEmpty())
            text += QStringLiteral(" (default %1)").arg(k.byDefault);
        // Words, a quoted phrase ("#channel key") kept whole.
        QStringList words;
        // quoted flips each time a word holds an odd number of double quotes, so "\"#channel"
        // opens a phrase and "key\"" closes it, keeping it on one line.
        bool quoted = false;
        for (const QString& word : text.split(QLatin1Char(' '))) {
            if (quoted)
                words.last() += QLatin1Char(' ') + word;
            else
                words << word;
            // While a phrase is open, words are appended to the previous entry instead of starting
            // a new one.
            quoted = quoted != (word.count(QLatin1Char('"')) % 2 == 1);
        }
        // "  name          text", wrapped under the text.
        QString line = QStringLiteral("  ") + k.name.leftJustified(Indent - 3) + QLatin1Char(' ');
        for (const QString& word : std::as_const(words)) {
            // A word goes to a new line only if the current line already has text past the indent,
            // so a word wider than the line still goes on a line of its own.
            if (line.size() + word.size() > Width && line.size() > Indent) {
                out += line.trimmed().isEmpty() ? QString() : line.chopped(1) + QLatin1Char('\n');
                line = QString(Indent, QLatin1Char(' '));
            }
            line += word + QLatin1Char(' ');
        }
        // chopped(1) drops the space added after the last word.
        out += line.chopped(1) + QLatin1Char('\n');
    }
    return out + QStringLiteral("Relative file names are taken from the settings file's folder. Lines\n"
                                "starting with # or ; are comments. The file is UTF-8. A bad file stops the\n"
                                "program with exit status 2 and names the file, the line and the key, never\n"
                                "a password. The file and the TLS files must be regular files of yours (or\n"
                                "root's) that nobody else may write, in folders nobody else may write (a\n"
                                "sticky one aside); any other is refused, with the reason and the fix.\n");
}

ConfigResult loadConfig(const QString& path) {
    ConfigResult r;
    // readOwnFile refuses files that others may write, which is why its result is checked by state
    // first.
    const OwnFile f = readOwnFile(path, MaxFileBytes);
    switch (f.state) {
    case OwnFile::State::Read: break;
    case OwnFile::State::Refused:
        r.error = QStringLiteral("%1: not reading the settings file: %2").arg(path, f.problem);
        return r;
    case OwnFile::State::TooLarge:
        r.error = QStringLiteral("%1: the settings file is larger than 1 MiB").arg(path);
        return r;
    default: r.error = QStringLiteral("%1: cannot read the settings file: %2").arg(path, f.problem); return r;
    }
    r = parseConfig(path, f.bytes);
    // Counts the server password, the SASL password or any channel key in any server as a secret.
    bool secret = false;
    for (const ServerConfig& c : std::as_const(r.servers))
        secret = secret || !c.password.isEmpty() || !c.saslPassword.isEmpty() || !c.channelKeys.isEmpty();
    // No warning when a pinned fingerprint is set, because the pinned certificate check still
    // applies without verification.
    for (const ServerConfig& c : std::as_const(r.servers))
        if (c.tls && !c.tlsVerify && c.tlsFingerprints.isEmpty())
            r.warnings << QStringLiteral("[%1]: tls_verify = false: the server's certificate is not checked, so "
                                         "whoever sits in between can read what is sent, passwords too")
                              .arg(c.name);
    // Judged on what was read, not on the name looked up again.
    if (secret && f.othersRead)
        r.warnings << QStringLiteral("%1 holds a password and others may read it; run: chmod 600 %1").arg(path);
    // The list keeps file order, so warnings follow the order in which keys first appear.
    QStringList keys; // each private key once, however many settings name it
    for (const ServerConfig& c : std::as_const(r.servers))
        if (!c.tlsKey.isEmpty() && !keys.contains(c.tlsKey))
            keys << c.tlsKey;
    // Each key file is read again only to learn whether others may read it; its contents are
    // ignored here.
    for (const QString& key : std::as_const(keys))
        if (readOwnFile(key, MaxFileBytes).othersRead)
            r.warnings << QStringLiteral("%1 holds a private key and others may read it; run: chmod 600 %1").arg(key);
    return r;
}

} // namespace irc
