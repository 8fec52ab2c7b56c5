#pragma once
// The settings file of kavori-irc: one section per server setting, named
// after it, in the order the setting numbers follow. Every value is checked
// against what real servers take, so a bad setting stops the program at
// start instead of stalling a connection later; the same checks serve a
// setting changed at run time. No message ever holds a password or the text
// of a line that failed to parse.

#include "IrcText.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace irc {

// The defaults of the keys are the settings table's (settingKeys()), set
// by the constructor; the initial values here are only what the table then
// overwrites.
struct ServerConfig {
    ServerConfig();

    QString name; // the setting's name (SettingNM)
    QString host;
    int port = 0;
    bool tls = false;
    bool tlsVerify = false;
    QString tlsCa;   // extra trusted certificates (PEM file), beside the system's
    QString tlsCert; // client certificate (PEM), for SASL EXTERNAL / CertFP
    QString tlsKey;  // its unencrypted private key (PEM)
    // SHA-256 digests of server certificates taken whatever their chain and
    // name (a self-signed bouncer); any other certificate is refused.
    QList<QByteArray> tlsFingerprints;
    QString nick;
    QString user;     // defaults to the nick
    QString realname; // defaults to the nick
    QString password; // server password (PASS)
    QString saslUser;
    QString saslPassword;
    // With SASL configured, a failed SASL ends the connection rather than
    // registering unauthenticated.
    bool saslRequired = false;
    // The one mechanism to use (PLAIN, EXTERNAL, SCRAM-SHA-256,
    // SCRAM-SHA-512); empty: the best the server lists.
    QString saslMechanism;
    // A password may go in plain text to a host that is not this machine.
    bool plaintextPassword = false;
    // proxy_user: besides the user's own, the account whose loopback
    // listener may take a password in plain text (a bouncer that runs under
    // an account of its own); -1: none.
    qint64 proxyUid = -1;
    QStringList channels;               // plain names, in the order written
    QMap<QString, QString> channelKeys; // channel name as written -> key
    QString charset;
    bool autoconnect = false;

    // SASL can be tried: an account, or a client certificate for EXTERNAL.
    bool saslCredentials() const { return !saslUser.isEmpty() || !tlsCert.isEmpty(); }
    // SASL is what the user asked for (an account, or a mechanism named) and
    // sasl_required holds: the connection ends unless SASL succeeds. A
    // certificate alone may serve CertFP and asks for nothing.
    bool saslMustSucceed() const { return saslRequired && (!saslUser.isEmpty() || !saslMechanism.isEmpty()); }
};

// What real servers take; configHelp() states the same figures.
namespace bounds {
inline constexpr int NickChars = 64;
inline constexpr int UserChars = 64;
inline constexpr int RealnameBytes = 300; // "USER u 0 * :realname" stays well under 510 bytes
inline constexpr int HostChars = 255;
inline constexpr int ChannelBytes = 200; // "JOIN #channel key" fits a line
inline constexpr int ChannelKeyChars = 100;
inline constexpr int PasswordBytes = 400; // "PASS :password" fits a line
// SASL goes in 400-byte AUTHENTICATE pieces, so a long token fits; servers
// take a few KB.
inline constexpr int SaslPasswordBytes = 4096;
// Channels kept for rejoining; every one of them is rejoined.
inline constexpr int Channels = 512;
} // namespace bounds

// Each says what is wrong with a value, or nothing when servers take it.
// A message never repeats the value.
std::optional<QString> nickProblem(QStringView nick);
std::optional<QString> userProblem(QStringView user);
// Counted in UTF-8 and in the server's character set, whichever is longer.
std::optional<QString> realnameProblem(const QString& realname, const Codec& codec = Codec());
std::optional<QString> hostProblem(QStringView host);
std::optional<QString> channelProblem(QStringView channel);
std::optional<QString> channelKeyProblem(QStringView key);
// Unknown sets, and sets that do not keep ASCII as ASCII (UTF-16, UTF-32,
// EBCDIC, UTF-7): every line in them would be refused or misread.
std::optional<QString> charsetProblem(const QString& name);

// "AB:CD:...", as openssl prints a certificate's fingerprint.
QString fingerprintText(const QByteArray& digest);
// SHA-256 fingerprints, hex with or without colons, separated by commas or
// spaces; the reason when one is not.
std::optional<QString> parseFingerprints(const QString& value, QList<QByteArray>& out);

// This machine (localhost, 127.0.0.0/8, ::1): lines to it never cross a network.
bool isLoopbackHost(const QString& host);

inline bool isValidNick(QStringView nick) { return !nickProblem(nick); }
inline bool isValidUser(QStringView user) { return !userProblem(user); }
inline bool isValidHost(QStringView host) { return !hostProblem(host); }

// The first problem of a whole setting, as "key 'nick': what is wrong", by
// the same rules as the file; for a setting added or changed at run time.
// It reads the TLS files it names.
std::optional<QString> problemWith(const ServerConfig& config);

struct ConfigResult {
    QList<ServerConfig> servers;
    QString error;        // empty when the file is good
    QStringList warnings; // the file is usable, but the user should know
};

// The default place: $XDG_CONFIG_HOME/tolvane/kavori-irc.ini (~/.config
// when the variable is unset, empty or not an absolute path).
QString defaultConfigPath();
ConfigResult loadConfig(const QString& path);
// The same from text already read; path names the file in messages, and
// relative TLS file names are taken from its folder.
ConfigResult parseConfig(const QString& path, const QByteArray& content);

// One key of a section, declared once: the reader, the checks, the error
// texts, --help and the test that holds kavori-irc.ini(5) to it all read
// this.
struct SettingKey {
    enum class Type { Text, Secret, File, Choice, Flag, Number, List, Account };
    QString name;
    Type type = Type::Text;
    bool required = false;
    QString byDefault; // as the file would write it; empty: none
    int least = 0;     // Number: the smallest
    int most = 0;      // Number: the largest; Text, Secret and List: the longest (0: none)
    QStringList choices;
    // Where the value goes: Text, Secret, File and Choice (upper case) in
    // text, Flag in flag, Number in number; List and Account by read.
    QString ServerConfig::*text = nullptr;
    bool ServerConfig::*flag = nullptr;
    int ServerConfig::*number = nullptr;
    std::function<std::optional<QString>(ServerConfig&, const QString& value)> read;
    // What is wrong with the setting's value, besides what its type says
    // (a number out of range, a secret too long, a choice not offered).
    std::function<std::optional<QString>(const ServerConfig&, const Codec&)> check;
    // At the section's end, a default that depends on other keys (given:
    // the key was in the section).
    std::function<void(ServerConfig&, bool given)> fill;
    QString help; // %1: least, %2: most, %3: the choices
};

// In the order --help and the man page list them.
const QList<SettingKey>& settingKeys();

// The keys a section may hold, for --help.
QString configHelp();

} // namespace irc
