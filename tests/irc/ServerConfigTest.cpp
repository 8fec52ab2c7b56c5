// The settings file of kavori-irc and the rules a setting follows: what
// servers refuse is refused here, with the file, the line and the key, and
// no message ever repeats a password or a line that failed to parse.

#include "EnvOverride.h"
#include "OtherUser.h"
#include "ServerConfig.h"
#include "StsPolicies.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace irc;

namespace {

// A throw-away EC certificate and its key, and the same key encrypted.
// "#c1, #c2, ...": count channels for one line of the file.
QByteArray manyChannels(int count) {
    QByteArrayList names;
    for (int i = 1; i <= count; ++i)
        names << "#c" + QByteArray::number(i);
    return names.join(", ");
}

const QByteArray Certificate = "-----BEGIN CERTIFICATE-----\n"
                               "MIIBgzCCASmgAwIBAgIUE9InG0y6hoq3177LI1/CfUzpzVUwCgYIKoZIzj0EAwIw\n"
                               "FjEUMBIGA1UEAwwLa2F2b3JpLXRlc3QwIBcNMjYxMjEzMDkxNDUzWhgPMjEyNjEx\n"
                               "MTkwOTE0NTNaMBYxFDASBgNVBAMMC2thdm9yaS10ZXN0MFkwEwYHKoZIzj0CAQYI\n"
                               "KoZIzj0DAQcDQgAE6P83wy3eM/HnG2yTjZrdBz1GVaoa74PJKyeRicbace/sidxF\n"
                               "TlbssRWX6DaT0Z7/z3EDNP/2hkOr1ZVZbKZ1/KNTMFEwHQYDVR0OBBYEFP2yoVYg\n"
                               "U+R8tOYCeXPaREfUwFKUMB8GA1UdIwQYMBaAFP2yoVYgU+R8tOYCeXPaREfUwFKU\n"
                               "MA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSAAwRQIgE0kqvoDcoTj0PnKw\n"
                               "U9Uy/kPUqSH/oT/xjG63Tri28jECIQCqBRB4DwMObknrDTgyHESRK3wQFcHarTvV\n"
                               "7KsDLbljMQ==\n"
                               "-----END CERTIFICATE-----\n";
const QByteArray Key = "-----BEGIN PRIVATE KEY-----\n"
                       "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg4P2efBwM8aaNJmGC\n"
                       "xtsOOheJby30RK+y0MS0crIGUAihRANCAATo/zfDLd4z8ecbbJONmt0HPUZVqhrv\n"
                       "g8krJ5GJxtpx7+yJ3EVOVuyxFZfoNpPRnv/PcQM0//aGQ6vVlVlspnX8\n"
                       "-----END PRIVATE KEY-----\n";
const QByteArray EncryptedKey = "-----BEGIN EC PRIVATE KEY-----\n"
                                "Proc-Type: 4,ENCRYPTED\n"
                                "DEK-Info: AES-128-CBC,F5A09E857D0AA67ECA3B9838AAA2E3AA\n"
                                "\n"
                                "rAvXjO63PfUbgZkM5RvCWFh/0ow9f8sPdVpZwOX/GniZvl0dADSa6xwqwdkO+KgQ\n"
                                "ax9/65aSbldS4XY9/G6JdFsnShWEAwKmk3/v0hQLOVlUrmSrg70ZAWIDpkRbO6Rl\n"
                                "o53ekmwVBRHspsZBznkD1m6s6o8skqdfu5a8bR6dNJ4=\n"
                                "-----END EC PRIVATE KEY-----\n";

// A folder holding the PEM files the cases name, beside the settings file.
class ConfigTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        write("cert.pem", Certificate);
        write("key.pem", Key);
        write("both.pem", Certificate + Key);
        write("enc.pem", EncryptedKey);
        write("junk.pem", "not a certificate\n");
    }
    void write(const QString& name, const QByteArray& bytes) {
        QFile f(m_dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }
    // Parsed as if read from f.ini in the folder.
    ConfigResult parse(const QByteArray& text) const { return parseConfig(m_dir.filePath("f.ini"), text); }
    QString path(const QString& name) const { return m_dir.filePath(name); }

    QTemporaryDir m_dir;
};

TEST_F(ConfigTest, ReadsSectionsInOrderWithDefaults) {
    const ConfigResult r = parse("\xef\xbb\xbf# comment\n"
                                 "[libera]\r\n"
                                 "host = irc.example.org\n"
                                 "nick = me\n"
                                 "channels = #a, #keyed  secret ,,&b\n"
                                 "[secure]\n"
                                 "host=irc.example.net\n"
                                 "nick=me2\n"
                                 "tls=true\n"
                                 "tls_verify = no\n"
                                 "tls_cert = cert.pem\n"
                                 "tls_key = key.pem\n"
                                 "user = ident\n"
                                 "realname = 山田 太郎\n"
                                 "charset = ISO-2022-JP\n"
                                 "autoconnect = off\n"
                                 "sasl_user = acc\n"
                                 "sasl_password = pw\n"
                                 "sasl_required = no\n");
    ASSERT_TRUE(r.error.isEmpty()) << r.error.toStdString();
    ASSERT_EQ(r.servers.size(), 2);
    const ServerConfig& a = r.servers[0];
    EXPECT_EQ(a.name, "libera");
    EXPECT_EQ(a.port, 6667);
    EXPECT_EQ(a.user, "me"); // user and realname default to the nick
    EXPECT_EQ(a.realname, "me");
    EXPECT_EQ(a.channels, QStringList({"#a", "#keyed", "&b"}));
    EXPECT_EQ(a.channelKeys, (QMap<QString, QString>{{"#keyed", "secret"}}));
    EXPECT_TRUE(a.autoconnect);
    EXPECT_TRUE(a.tlsVerify);
    EXPECT_TRUE(a.saslRequired);
    EXPECT_TRUE(a.tlsCert.isEmpty());
    const ServerConfig& b = r.servers[1];
    EXPECT_EQ(b.port, 6697);
    EXPECT_TRUE(b.tls);
    EXPECT_FALSE(b.tlsVerify);
    EXPECT_FALSE(b.autoconnect);
    EXPECT_EQ(b.user, "ident");
    EXPECT_EQ(b.realname, "山田 太郎");
    EXPECT_EQ(b.charset, "ISO-2022-JP");
    EXPECT_EQ(b.saslUser, "acc");
    EXPECT_FALSE(b.saslRequired);
    // Relative names are beside the settings file, not in the working folder.
    EXPECT_EQ(b.tlsCert, path("cert.pem"));
    EXPECT_EQ(b.tlsKey, path("key.pem"));
    EXPECT_EQ(problemWith(a), std::nullopt);
    EXPECT_EQ(problemWith(b), std::nullopt);
}

TEST_F(ConfigTest, BadFilesNameTheLineAndTheKey) {
    const QByteArray head = "[a]\nhost=x\nnick=n\n"; // lines 1 to 3
    const QByteArray longJis = QString(75, QChar(0x65e5)).toUtf8().replace("\xe6\x97\xa5", "\xe6\x97\xa5x");
    const QByteArray kanji = "\xe6\x97\xa5";
    const QByteArray jisKey = QString(50, QChar(0x65e5)).toUtf8().replace(kanji, kanji + 'a');
    // clang-format off
    struct Case {
        const char* name;
        QByteArray text;
        QString error;
    } cases[] = {
        {"key_before_section", "host=x\n", "f.ini:1: key 'host': comes before the first [setting]"},
        {"unknown_key", head + "colour=red\n", "f.ini:4: key 'colour': unknown"},
        {"bad_port", "[a]\nhost=x\nport=70000\nnick=n\n", "f.ini:3: key 'port': wants a number from 1 to 65535"},
        {"port_not_a_number", head + "port=many\n", "f.ini:4: key 'port': wants a number from 1 to 65535"},
        {"bad_bool", head + "tls=maybe\n", "f.ini:4: key 'tls': wants true or false"},
        {"bad_sasl_required", head + "sasl_required=sometimes\n", "f.ini:4: key 'sasl_required': wants true or false"},
        {"missing_nick", "\n[a]\nhost=x\n", "f.ini:2: key 'nick': missing in section [a]"},
        {"missing_host_in_second", head + "[b]\nnick=m\n", "f.ini:4: key 'host': missing in section [b]"},
        {"unknown_charset", head + "charset=KLINGON\n", "f.ini:4: key 'charset': unknown character set"},
        {"utf16_sends_nothing", head + "charset=UTF-16\n", "f.ini:4: key 'charset': UTF-16 does not keep ASCII as ASCII"},
        {"utf32be_sends_nothing", head + "charset = UTF-32BE\n", "f.ini:4: key 'charset': UTF-32BE does not keep ASCII"},
        {"nick_with_space", "[a]\nhost=x\nnick=a b\n", "f.ini:3: key 'nick': holds ' '"},
        {"nick_too_long", "[a]\nhost=x\nnick=" + QByteArray(65, 'n') + "\n", "f.ini:3: key 'nick': is longer than 64 characters"},
        {"nick_starts_with_digit", "[a]\nhost=x\nnick=7up\n", "f.ini:3: key 'nick': starts with '7'"},
        {"nick_with_bang", "[a]\nhost=x\nnick=a!b\n", "f.ini:3: key 'nick': holds '!'"},
        {"nick_control_character", "[a]\nhost=x\nnick=a\x02" "b\n", "f.ini:3: key 'nick': the line holds a control character"},
        {"nick_charset_cannot_carry", "[a]\nhost=x\nnick=日本\ncharset=ISO-8859-1\n", "f.ini:3: key 'nick': holds a character ISO-8859-1 cannot carry"},
        {"user_with_at", head + "user=me@home\n", "f.ini:4: key 'user': holds a space or '@'"},
        {"user_too_long", head + "user=" + QByteArray(65, 'u') + "\n", "f.ini:4: key 'user': is longer than 64 characters"},
        {"realname_too_long", head + "realname=" + QByteArray(301, 'r') + "\n", "f.ini:4: key 'realname': is longer than 300 bytes"},
        {"realname_too_long_in_charset", head + "charset=ISO-2022-JP\nrealname=" + longJis + "\n", "f.ini:5: key 'realname': is longer than 300 bytes"},
        {"host_with_comma", "[a]\nhost=a,b\nnick=n\n", "f.ini:2: key 'host': wants a host name or address"},
        {"host_too_long", "[a]\nhost=" + QByteArray(256, 'h') + "\nnick=n\n", "f.ini:2: key 'host': is longer than 255 characters"},
        {"channel_three_words", head + "channels=#a, #b key more\n", "f.ini:4: key 'channels': item 2 is more than a channel and its key"},
        {"channels_more_than_512", head + "channels=" + manyChannels(513) + "\n", "f.ini:4: key 'channels': holds more than 512 channels"},
        {"channel_without_prefix", head + "channels=#a, b\n", "f.ini:4: key 'channels': channel 2 does not start with #"},
        {"channel_twice", head + "channels=#a, #b, #a k\n", "f.ini:4: key 'channels': channel 3 is given twice"},
        {"channel_key_colon", head + "channels=#a :k\n", "f.ini:4: key 'channels': the key of channel 1 holds"},
        // "JOIN " + 55 bytes + " " + 50 times ESC $ B, a kanji, ESC ( B, 'a' (450 bytes): 511 bytes.
        {"channel_and_key_past_a_join_line", head + "charset=ISO-2022-JP\nchannels=#b, #" + QByteArray(54, 'c') + " " + jisKey + "\n",
         "f.ini:5: key 'channels': channel 2 with its key does not fit one JOIN line (510 bytes in ISO-2022-JP)"},
        {"tls_ca_missing_file", head + "tls_ca=none.pem\n", "f.ini:4: key 'tls_ca': cannot read "},
        {"tls_ca_not_pem", head + "tls_ca=junk.pem\n", "f.ini:4: key 'tls_ca': "},
        {"tls_cert_is_a_key", head + "tls=true\ntls_cert=key.pem\ntls_key=key.pem\n", "f.ini:5: key 'tls_cert': "},
        {"tls_key_encrypted", head + "tls=true\ntls_cert=cert.pem\ntls_key=enc.pem\n", "f.ini:6: key 'tls_key': "},
        {"tls_key_is_a_certificate", head + "tls=true\ntls_cert=cert.pem\ntls_key=cert.pem\n", "f.ini:6: key 'tls_key': "},
        {"tls_cert_without_key", head + "tls=true\ntls_cert=cert.pem\n", "f.ini:1: key 'tls_key': missing in section [a]"},
        {"tls_cert_without_tls", head + "tls_cert=cert.pem\ntls_key=key.pem\n", "f.ini:4: key 'tls_cert': a client certificate needs tls = true"},
        {"twice", "[a]\nhost=x\nhost=y\nnick=n\n", "f.ini:3: key 'host': given twice in [a] (first on line 2)"},
        {"setting_twice", head + "[a]\n", "f.ini:4: the setting [a] is given twice"},
        {"name_with_space", "[a b]\n", "f.ini:1: a setting name must be one word"},
        {"sasl_half", head + "sasl_user=u\n", "f.ini:1: key 'sasl_password': missing"},
        {"no_equals", "[a]\nhost x\n", "f.ini:2: expected 'key = value'"},
        {"not_utf8", head + "realname=caf\xe9\n", "f.ini:4: the line is not UTF-8"},
        {"nul_byte", QByteArray("[a]\nhost=x\0\nnick=n\n", 19), "f.ini:2: the line holds a NUL byte"},
        {"empty", "", "f.ini:1: no [setting] section"},
    };
    // clang-format on
    for (const Case& c : cases) {
        const ConfigResult r = parse(c.text);
        EXPECT_TRUE(r.servers.isEmpty()) << c.name;
        EXPECT_TRUE(r.error.startsWith(path(c.error))) << c.name << ": " << r.error.toStdString();
        EXPECT_FALSE(r.error.contains('\n')) << c.name;
    }
    // Every channel kept is rejoined: 512 are taken, one more is refused above.
    const ConfigResult most = parse(head + "channels=" + manyChannels(512) + "\n");
    EXPECT_TRUE(most.error.isEmpty()) << most.error.toStdString();
    EXPECT_EQ(most.servers.value(0).channels.size(), 512);
    // One byte less, and the channel with its key fills a JOIN line to the last byte.
    const ConfigResult full =
        parse(head + "charset=ISO-2022-JP\nchannels=#" + QByteArray(53, 'c') + " " + jisKey + "\n");
    EXPECT_TRUE(full.error.isEmpty()) << full.error.toStdString();
}

TEST_F(ConfigTest, NoMessageHoldsASecretOrABrokenLine) {
    // Each file fails on or after a line that holds the secret.
    const QByteArray head = "[a]\nhost=x\nnick=n\n";
    const QByteArray longSecret = "hunter2" + QByteArray(400, 'x');
    // clang-format off
    const QByteArray files[] = {
        head + "password hunter2\n",                     // no '='
        head + "password: hunter2\n",
        head + "pass word = hunter2\n",                  // a key that is not one word
        head + "hunter2\n",
        head + "sasl_password = hunter2\x01\n",          // control character
        head + "password = hunter2\xff\n",               // not UTF-8
        head + "password = " + longSecret + "\n",        // too long
        head + "sasl_password = " + longSecret + QByteArray(4096, 'x') + "\nsasl_user = u\n",
        head + "sasl_password = hunter2\n",              // sasl_user missing
        head + "channels = #a hunter2 more\n",           // a channel key in a broken item
        head + "channels = #a :hunter2\n",               // a bad channel key
        head + "channels = #a hunter2\x7f\n",
        head + "[hunter2 x]\n",
        "password = hunter2\n",                           // before any section
        head + "password = hunter2\npassword = hunter2\n",
    };
    // clang-format on
    for (const QByteArray& text : files) {
        const ConfigResult r = parse(text);
        ASSERT_FALSE(r.error.isEmpty()) << text.toStdString();
        EXPECT_FALSE(r.error.contains("hunter2")) << r.error.toStdString();
    }

    ServerConfig c;
    c.name = "a";
    c.host = "h";
    c.nick = c.user = c.realname = "n";
    c.saslUser = "u";
    c.saslPassword = "hunter2\r\nQUIT";
    EXPECT_EQ(problemWith(c), QStringLiteral("key 'sasl_password': holds CR, LF or NUL"));
    c.saslPassword.clear();
    c.password = QString::fromUtf8(longSecret);
    EXPECT_EQ(problemWith(c), QStringLiteral("key 'password': is longer than 400 bytes"));
}

// Tokens used as passwords run to a few KB; SASL sends them in pieces, so
// only PASS is held to one line.
TEST_F(ConfigTest, SaslPasswordsAsLongAsTokens) {
    const QByteArray head = "[a]\nhost=x\ntls=true\nnick=n\n";
    const struct {
        const char* key;
        int bytes;
        int limit; // 0: taken
    } cases[] = {{"sasl_password", 400, 0},  {"sasl_password", 401, 0},  {"sasl_password", 592, 0},
                 {"sasl_password", 1200, 0}, {"sasl_password", 4096, 0}, {"sasl_password", 4097, 4096},
                 {"password", 400, 0},       {"password", 401, 400},     {"sasl_user", 400, 0},
                 {"sasl_user", 401, 400}};
    for (const auto& c : cases) {
        // SASL wants both its keys.
        const QByteArray key(c.key);
        const QByteArray other = key == "sasl_user"       ? "sasl_password=p\n"
                                 : key == "sasl_password" ? "sasl_user=u\n"
                                                          : "";
        const ConfigResult r = parse(head + other + c.key + "=" + QByteArray(c.bytes, 'p') + "\n");
        EXPECT_EQ(r.error.isEmpty(), c.limit == 0) << c.key << " " << c.bytes << ": " << r.error.toStdString();
        if (c.limit) {
            EXPECT_TRUE(r.error.endsWith(QStringLiteral("key '%1': is longer than %2 bytes").arg(c.key).arg(c.limit)))
                << r.error.toStdString();
        }
    }
}

// The port's range as --help and kavori-irc.ini(5) state it: 1 to 65535.
TEST_F(ConfigTest, PortsFrom1To65535) {
    const struct {
        const char* port;
        bool taken;
    } cases[] = {{"0", false}, {"1", true}, {"65535", true}, {"65536", false}, {"", false}, {"6697x", false}};
    for (const auto& c : cases) {
        const ConfigResult r = parse(QByteArray("[a]\nhost=x\nnick=n\nport=") + c.port + "\n");
        if (c.taken) {
            ASSERT_TRUE(r.error.isEmpty()) << c.port << ": " << r.error.toStdString();
            EXPECT_EQ(r.servers.value(0).port, QByteArray(c.port).toInt());
        } else {
            EXPECT_EQ(r.error, path("f.ini:4: key 'port': wants a number from 1 to 65535")) << c.port;
        }
    }
}

// A password crosses a network only encrypted, unless the key says so.
TEST_F(ConfigTest, PasswordsGoInPlainTextOnlyToThisMachineOrWhenTheKeySaysSo) {
    const struct {
        const char* name;
        QByteArray keys;
        QString error; // empty: accepted
    } cases[] = {
        {"password_to_a_remote_host", "host=irc.example.org\npassword=pw\n",
         "f.ini:4: key 'password': would go in plain text to a host that is not this machine"},
        {"sasl_plain_to_a_remote_host", "host=irc.example.org\nsasl_user=u\nsasl_password=pw\n",
         "f.ini:5: key 'sasl_password': SASL PLAIN would send it in plain text"},
        {"named_plain_to_a_remote_host", "host=192.0.2.1\nsasl_user=u\nsasl_password=pw\nsasl_mechanism=PLAIN\n",
         "f.ini:5: key 'sasl_password': SASL PLAIN"},
        {"password_to_loopback", "host=127.0.0.1\npassword=pw\n", {}},
        {"password_to_another_loopback_address", "host=127.1.2.3\npassword=pw\n", {}},
        {"password_to_localhost", "host=LocalHost\npassword=pw\n", {}},
        {"password_to_ipv6_loopback", "host=::1\npassword=pw\n", {}},
        {"password_with_tls", "host=irc.example.org\ntls=true\npassword=pw\n", {}},
        {"password_said_so", "host=irc.example.org\npassword=pw\nplaintext_password=true\n", {}},
        {"scram_sends_no_password",
         "host=irc.example.org\nsasl_user=u\nsasl_password=pw\nsasl_mechanism=SCRAM-SHA-256\n",
         {}},
        {"bad_plaintext_value", "host=127.0.0.1\nplaintext_password=sure\n",
         "f.ini:4: key 'plaintext_password': wants true or false"},
    };
    for (const auto& c : cases) {
        const ConfigResult r = parse("[a]\nnick=n\n" + c.keys);
        if (c.error.isEmpty())
            EXPECT_TRUE(r.error.isEmpty()) << c.name << ": " << r.error.toStdString();
        else
            EXPECT_TRUE(r.error.startsWith(path(c.error))) << c.name << ": " << r.error.toStdString();
        EXPECT_FALSE(r.error.contains("pw\n")) << c.name;
    }
}

// The account of a bouncer that runs apart from the user: by name or uid,
// and one that exists.
TEST_F(ConfigTest, ProxyUserNamesAnAccountOfThisMachine) {
    const struct {
        const char* value;
        qint64 uid; // -1: refused
    } cases[] = {{"nobody", 65534},  {"65534", 65534}, {"root", 0}, {"0", 0}, {"no-such-account-here", -1},
                 {"4000000000", -1}, {"", -1}};
    for (const auto& c : cases) {
        const ConfigResult r = parse(QByteArray("[a]\nhost=127.0.0.1\nnick=n\nproxy_user=") + c.value + "\n");
        if (c.uid < 0) {
            EXPECT_TRUE(r.error.startsWith(path("f.ini:4: key 'proxy_user': names no account")))
                << c.value << ": " << r.error.toStdString();
            continue;
        }
        ASSERT_TRUE(r.error.isEmpty()) << c.value << ": " << r.error.toStdString();
        EXPECT_EQ(r.servers.value(0).proxyUid, c.uid) << c.value;
    }
    EXPECT_EQ(parse("[a]\nhost=127.0.0.1\nnick=n\n").servers.value(0).proxyUid, -1);
}

TEST_F(ConfigTest, SaslMechanismIsOneTheClientSpeaksWithWhatItNeeds) {
    const QByteArray head = "[a]\nhost=x\ntls=true\nnick=n\n"; // lines 1 to 4
    const struct {
        const char* name;
        QByteArray keys;
        QString mechanism; // as kept
        QString error;
    } cases[] = {
        {"default_empty", "sasl_user=u\nsasl_password=p\n", "", {}},
        {"any_letter_case", "sasl_user=u\nsasl_password=p\nsasl_mechanism=scram-sha-512\n", "SCRAM-SHA-512", {}},
        {"plain", "sasl_user=u\nsasl_password=p\nsasl_mechanism=PLAIN\n", "PLAIN", {}},
        {"external_with_a_certificate",
         "tls_cert=cert.pem\ntls_key=key.pem\nsasl_mechanism=EXTERNAL\n",
         "EXTERNAL",
         {}},
        {"unknown",
         "sasl_user=u\nsasl_password=p\nsasl_mechanism=DIGEST-MD5\n",
         {},
         "f.ini:7: key 'sasl_mechanism': wants one of EXTERNAL, SCRAM-SHA-512, SCRAM-SHA-256, PLAIN"},
        {"external_without_a_certificate",
         "sasl_mechanism=EXTERNAL\n",
         {},
         "f.ini:1: key 'sasl_mechanism': missing in section [a]: EXTERNAL needs tls_cert and tls_key"},
        {"scram_without_an_account",
         "sasl_mechanism=SCRAM-SHA-256\n",
         {},
         "f.ini:1: key 'sasl_mechanism': missing in section [a]: SCRAM-SHA-256 needs sasl_user"},
    };
    for (const auto& c : cases) {
        const ConfigResult r = parse(head + c.keys);
        if (c.error.isEmpty()) {
            ASSERT_TRUE(r.error.isEmpty()) << c.name << ": " << r.error.toStdString();
            EXPECT_EQ(r.servers.value(0).saslMechanism, c.mechanism) << c.name;
        } else {
            EXPECT_TRUE(r.error.startsWith(path(c.error))) << c.name << ": " << r.error.toStdString();
        }
    }
}

TEST_F(ConfigTest, PinnedFingerprintsAreSha256InHexWithOrWithoutColons) {
    const QByteArray hex = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    QByteArray colons;
    for (int i = 0; i < hex.size(); i += 2)
        colons += (i ? ":" : "") + hex.mid(i, 2).toUpper();
    const QByteArray head = "[a]\nhost=x\nnick=n\n"; // lines 1 to 3
    const struct {
        const char* name;
        QByteArray keys;
        int pins; // -1: refused
        QString error;
    } cases[] = {
        {"plain_hex", "tls=true\ntls_fingerprint=" + hex + "\n", 1, {}},
        {"colons_upper_case", "tls=true\ntls_fingerprint=" + colons + "\n", 1, {}},
        {"two", "tls=true\ntls_fingerprint=" + hex + ", " + colons + "\n", 2, {}},
        {"too_short", "tls=true\ntls_fingerprint=" + hex.left(62) + "\n", -1,
         "f.ini:5: key 'tls_fingerprint': item 1 is not a SHA-256 fingerprint"},
        {"not_hex", "tls=true\ntls_fingerprint=" + hex + ",zz" + hex.mid(2) + "\n", -1,
         "f.ini:5: key 'tls_fingerprint': item 2 is not a SHA-256 fingerprint"},
        {"sha1_length", "tls=true\ntls_fingerprint=" + hex.left(40) + "\n", -1,
         "f.ini:5: key 'tls_fingerprint': item 1"},
        {"without_tls", "tls_fingerprint=" + hex + "\n", -1,
         "f.ini:4: key 'tls_fingerprint': a pinned certificate needs tls = true"},
    };
    for (const auto& c : cases) {
        const ConfigResult r = parse(head + c.keys);
        if (c.pins < 0) {
            EXPECT_TRUE(r.error.startsWith(path(c.error))) << c.name << ": " << r.error.toStdString();
            continue;
        }
        ASSERT_TRUE(r.error.isEmpty()) << c.name << ": " << r.error.toStdString();
        EXPECT_EQ(r.servers[0].tlsFingerprints.size(), c.pins) << c.name;
        EXPECT_EQ(r.servers[0].tlsFingerprints[0], QByteArray::fromHex(hex)) << c.name;
        EXPECT_EQ(fingerprintText(r.servers[0].tlsFingerprints[0]), QString::fromLatin1(colons)) << c.name;
    }
}

TEST_F(ConfigTest, UncheckedCertificatesAreWarnedOfOnce) {
    // A pinned certificate is checked, by its fingerprint.
    write("k.ini", "[a]\nhost=x\nnick=n\ntls=true\ntls_verify=false\n[b]\nhost=y\nnick=n\ntls=true\n"
                   "[c]\nhost=z\nnick=n\ntls=true\ntls_verify=false\ntls_fingerprint=" +
                       QByteArray(64, 'a') + "\n");
    const ConfigResult r = loadConfig(path("k.ini"));
    ASSERT_TRUE(r.error.isEmpty()) << r.error.toStdString();
    ASSERT_EQ(r.warnings.size(), 1);
    EXPECT_TRUE(r.warnings[0].startsWith("[a]: tls_verify = false")) << r.warnings[0].toStdString();
}

// What another local user could plant where kavori-irc reads its settings
// or its TLS files: each is refused before a byte of it is used (a FIFO
// does not hang the reading, a link to /dev/zero is not followed), naming
// the entry and how to fix it.
TEST_F(ConfigTest, SettingsAndTlsFilesOthersCouldChangeAreRefused) {
    if (!tolvane::test::canActAsNobody())
        GTEST_SKIP() << "needs root to act as nobody";
    // nobody passes through the test's folder to its sticky one.
    ASSERT_EQ(::chmod(QFile::encodeName(m_dir.path()).constData(), 0755), 0);
    const QString shared = path("shared");
    ASSERT_TRUE(QDir().mkdir(shared));
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
    int made = 0;
    // Each way puts `content` at a fresh name and gives its path.
    const auto sticky = [&](const QByteArray& content) {
        // nobody made tolvane/ first, and the file in it.
        const QString folder = shared + QStringLiteral("/tolvane%1").arg(++made);
        const int status = tolvane::test::asNobody(
            QStringLiteral("mkdir -m 755 %1 && printf %s %2 > %1/f && chmod 644 %1/f")
                .arg(tolvane::test::shellWord(folder), tolvane::test::shellWord(QString::fromUtf8(content))));
        EXPECT_EQ(status, 0);
        QFile f(folder + QStringLiteral("/f"));
        EXPECT_TRUE(f.open(QIODevice::ReadOnly) && f.readAll() == content) << "planted as written";
        return f.fileName();
    };
    const auto fifo = [&](const QByteArray&) {
        const QString p = path(QStringLiteral("fifo%1").arg(++made));
        EXPECT_EQ(::mkfifo(QFile::encodeName(p).constData(), 0600), 0);
        return p;
    };
    const auto zero = [&](const QByteArray&) {
        const QString p = path(QStringLiteral("zero%1").arg(++made));
        EXPECT_TRUE(QFile::link(QStringLiteral("/dev/zero"), p));
        return p;
    };
    const auto open = [&](const QByteArray& content) {
        const QString name = QStringLiteral("open%1").arg(++made);
        write(name, content);
        EXPECT_EQ(::chmod(QFile::encodeName(path(name)).constData(), 0666), 0);
        return path(name);
    };
    using Way = std::function<QString(const QByteArray&)>;
    const struct {
        const char* name;
        Way way;
        const char* said; // in the refusal, besides the entry's path
    } ways[] = {
        {"folder_of_another_user_in_a_sticky_folder", sticky, "belongs to another user (nobody, uid "},
        {"fifo", fifo, "is not a regular file; fix: "},
        {"link_to_dev_zero", zero, "is a symbolic link"},
        {"mode_0666", open, "can be written by other users (mode 0666); fix: chmod go-w "},
    };
    // The settings file, and each TLS file a good settings file names.
    const QByteArray settings = "[net]\nhost = 127.0.0.1\nport = 6667\nnick = n\nautoconnect = yes\n";
    const struct {
        const char* name;
        QByteArray content;
        std::function<QByteArray(const QString&)> naming; // the settings naming it; empty: it is the settings
    } files[] = {
        {"settings", settings, nullptr},
        {"tls_ca", Certificate,
         [](const QString& p) { return "[net]\nhost=h\nnick=n\ntls=true\ntls_ca=" + p.toUtf8() + "\n"; }},
        {"tls_cert", Certificate,
         [this](const QString& p) {
             return "[net]\nhost=h\nnick=n\ntls=true\ntls_cert=" + p.toUtf8() +
                    "\ntls_key=" + path("key.pem").toUtf8() + "\n";
         }},
        {"tls_key", Key,
         [this](const QString& p) {
             return "[net]\nhost=h\nnick=n\ntls=true\ntls_cert=" + path("cert.pem").toUtf8() +
                    "\ntls_key=" + p.toUtf8() + "\n";
         }},
    };
    for (const auto& f : files) {
        for (const auto& w : ways) {
            SCOPED_TRACE(std::string(f.name) + " " + w.name);
            const QString planted = w.way(f.content);
            QString error;
            if (!f.naming) {
                error = loadConfig(planted).error;
                EXPECT_TRUE(error.startsWith(planted + ": not reading the settings file: ")) << error.toStdString();
            } else {
                write("k.ini", f.naming(planted));
                error = loadConfig(path("k.ini")).error;
                EXPECT_TRUE(error.contains(QStringLiteral("key '%1': not reading %2: ").arg(f.name, planted)))
                    << error.toStdString();
            }
            EXPECT_TRUE(error.contains(w.said)) << error.toStdString();
            EXPECT_TRUE(error.contains("fix: ")) << error.toStdString();
        }
    }
}

// At most 1 MiB of a settings or PEM file is read; a file one byte longer
// is refused, as is a file that grows without end.
TEST_F(ConfigTest, SettingsAndTlsFilesAreReadUpTo1MiB) {
    constexpr qsizetype MiB = 1 << 20;
    const QByteArray head = "[net]\nhost=h\nnick=n\n";
    const QByteArray fill = QByteArray(MiB - head.size() - 1, '#') + "\n";
    ASSERT_EQ(head.size() + fill.size(), MiB);
    write("edge.ini", head + fill);
    const ConfigResult edge = loadConfig(path("edge.ini"));
    EXPECT_TRUE(edge.error.isEmpty()) << edge.error.toStdString();
    write("over.ini", head + fill + "#");
    EXPECT_EQ(loadConfig(path("over.ini")).error.toStdString(),
              (path("over.ini") + ": the settings file is larger than 1 MiB").toStdString());

    // A certificate padded to the bound is read; one byte more is not.
    write("edge.pem", Certificate + QByteArray(MiB - Certificate.size(), '\n'));
    write("over.pem", Certificate + QByteArray(MiB - Certificate.size() + 1, '\n'));
    const ConfigResult ca = parse("[net]\nhost=h\nnick=n\ntls=true\ntls_ca=edge.pem\n");
    EXPECT_TRUE(ca.error.isEmpty()) << ca.error.toStdString();
    EXPECT_EQ(parse("[net]\nhost=h\nnick=n\ntls=true\ntls_ca=over.pem\n").error.toStdString(),
              (path("f.ini") + ":5: key 'tls_ca': " + path("over.pem") + " is larger than 1 MiB").toStdString());
}

// A private key others may read is no secret any more: said, as of a
// password in the settings file, and the program runs on.
TEST_F(ConfigTest, APrivateKeyOthersMayReadIsWarnedAbout) {
    write("k.ini", "[a]\nhost=h\nnick=n\ntls=true\ntls_cert=cert.pem\ntls_key=key.pem\n"
                   "[b]\nhost=h\nnick=n\ntls=true\ntls_cert=cert.pem\ntls_key=key.pem\n");
    for (const mode_t mode : {0600, 0640, 0604}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(QFile::encodeName(path("key.pem")).constData(), mode), 0);
        const ConfigResult r = loadConfig(path("k.ini"));
        ASSERT_TRUE(r.error.isEmpty()) << r.error.toStdString();
        const QStringList said = r.warnings.filter("holds a private key");
        if (mode == 0600) {
            EXPECT_TRUE(said.isEmpty()) << said.join('\n').toStdString();
            continue;
        }
        ASSERT_EQ(said.size(), 1) << "once, whatever names it";
        EXPECT_EQ(said[0],
                  path("key.pem") + " holds a private key and others may read it; run: chmod 600 " + path("key.pem"));
    }
}

TEST_F(ConfigTest, CharsetsMustKeepAsciiAsAscii) {
    for (const char* good : {"UTF-8", "utf-8", "ISO-8859-1", "ISO-2022-JP", "Shift_JIS", "EUC-JP"})
        EXPECT_EQ(charsetProblem(QString::fromLatin1(good)), std::nullopt) << good;
    // Wide sets put NUL in every line; UTF-7 and EBCDIC change the ASCII.
    for (const char* bad : {"UTF-16", "UTF-16LE", "UTF-32BE", "UTF-7", "IBM037", "NO-SUCH-SET"})
        EXPECT_NE(charsetProblem(QString::fromLatin1(bad)), std::nullopt) << bad;
}

TEST(ValueRulesTest, WhatServersTake) {
    using Check = std::function<std::optional<QString>(const QString&)>;
    const Check nick = [](const QString& v) { return nickProblem(v); };
    const Check user = [](const QString& v) { return userProblem(v); };
    const Check host = [](const QString& v) { return hostProblem(v); };
    const Check channel = [](const QString& v) { return channelProblem(v); };
    const Check key = [](const QString& v) { return channelKeyProblem(v); };
    const Check realname = [](const QString& v) { return realnameProblem(v); };
    // clang-format off
    struct Case {
        const char* name;
        const Check& check;
        QString value;
        bool ok;
    } cases[] = {
        {"nick_rfc_specials", nick, "n[i]c{k}|^_`\\", true},
        {"nick_utf8", nick, "日本語", true},
        {"nick_64", nick, QString(64, 'n'), true},
        {"nick_65", nick, QString(65, 'n'), false},
        {"nick_64_astral", nick, QString::fromUcs4(std::u32string(64, U'\U0001F600').c_str(), 64), true},
        {"nick_65_astral", nick, QString::fromUcs4(std::u32string(65, U'\U0001F600').c_str(), 65), false},
        {"nick_empty", nick, "", false},
        {"nick_space", nick, "a b", false},
        {"nick_comma", nick, "a,b", false},
        {"nick_star", nick, "a*", false},
        {"nick_question", nick, "a?", false},
        {"nick_at", nick, "a@b", false},
        {"nick_dot", nick, "a.b", false},
        {"nick_tab", nick, "a\tb", false},
        {"nick_c1_control", nick, QStringLiteral("a\u0085b"), false},
        {"nick_hash", nick, "#a", false},
        {"nick_amp", nick, "&a", false},
        {"nick_colon", nick, ":a", false},
        {"nick_dollar", nick, "$a", false},
        {"nick_dash", nick, "-a", false},
        {"nick_digit", nick, "0a", false},
        {"nick_inner_dash_digit", nick, "a-0", true},
        {"user_tilde", user, "~ident", true},
        {"user_64", user, QString(64, 'u'), true},
        {"user_65", user, QString(65, 'u'), false},
        {"user_empty", user, "", false},
        {"user_colon", user, ":u", false},
        {"user_newline", user, "u\nQUIT", false},
        {"host_name", host, "irc.example.org", true},
        {"host_ipv4", host, "192.0.2.1", true},
        {"host_ipv6", host, "::1", true},
        {"host_colon_word", host, ":x", false},
        {"host_empty", host, "", false},
        {"host_255", host, QString(255, 'h'), true},
        {"host_space", host, "a b", false},
        {"channel_hash", channel, "#a", true},
        {"channel_utf8", channel, "#日本語", true},
        {"channel_others", channel, "&+!", true},
        {"channel_bare", channel, "a", false},
        {"channel_bell", channel, "#a\x07", false},
        {"channel_200_bytes", channel, "#" + QString(199, 'c'), true},
        {"channel_201_bytes", channel, "#" + QString(200, 'c'), false},
        {"key_plain", key, "s3cret", true},
        {"key_100", key, QString(100, 'k'), true},
        {"key_101", key, QString(101, 'k'), false},
        {"key_comma", key, "a,b", false},
        {"realname_spaces", realname, "A  B", true},
        {"realname_300_bytes", realname, QString(150, QChar(0xe9)), true},
        {"realname_302_bytes", realname, QString(151, QChar(0xe9)), false},
        {"realname_empty", realname, "", false},
        {"realname_bold", realname, "\x02" "bold", false},
    };
    // clang-format on
    for (const Case& c : cases) {
        const std::optional<QString> p = c.check(c.value);
        EXPECT_EQ(!p.has_value(), c.ok) << c.name << ": " << p.value_or("accepted").toStdString();
    }
}

TEST_F(ConfigTest, ProblemWithAppliesTheFileRulesToARunTimeSetting) {
    ServerConfig good;
    good.name = "net";
    good.host = "irc.example.org";
    good.nick = good.user = good.realname = "me";
    good.channels = {"#a", "#k"};
    good.channelKeys = {{"#k", "key"}};
    ASSERT_EQ(problemWith(good), std::nullopt);
    // clang-format off
    const std::pair<QString, std::function<void(ServerConfig&)>> cases[] = {
        {"setting name:", [](ServerConfig& c) { c.name = "two words"; }},
        {"key 'host':", [](ServerConfig& c) { c.host = "a,b"; }},
        {"key 'port':", [](ServerConfig& c) { c.port = 0; }},
        {"key 'nick':", [](ServerConfig& c) { c.nick = QString(600, 'n'); }},
        {"key 'user':", [](ServerConfig& c) { c.user.clear(); }},
        {"key 'realname':", [](ServerConfig& c) { c.realname = QString(600, 'r'); }},
        {"key 'charset':", [](ServerConfig& c) { c.charset = "UTF-16"; }},
        {"key 'nick':", [](ServerConfig& c) { c.nick = "日本"; c.charset = "ISO-8859-1"; }},
        {"key 'channels':", [](ServerConfig& c) { c.channelKeys.insert("#gone", "k"); }},
        {"key 'channels':", [](ServerConfig& c) { c.channels << "nohash"; }},
        {"key 'sasl_password':", [](ServerConfig& c) { c.saslUser = "u"; }},
        {"key 'tls_key':", [this](ServerConfig& c) { c.tls = true; c.tlsCert = path("cert.pem"); }},
        {"key 'tls_key':", [this](ServerConfig& c) { c.tls = true; c.tlsCert = path("cert.pem"); c.tlsKey = path("enc.pem"); }},
        {"key 'tls_cert':", [this](ServerConfig& c) { c.tlsCert = path("cert.pem"); c.tlsKey = path("key.pem"); }},
        {"key 'tls_ca':", [this](ServerConfig& c) { c.tlsCa = path("missing.pem"); }},
    };
    // clang-format on
    for (const auto& [prefix, mutate] : cases) {
        ServerConfig c = good;
        mutate(c);
        const std::optional<QString> p = problemWith(c);
        ASSERT_TRUE(p.has_value()) << prefix.toStdString();
        EXPECT_TRUE(p->startsWith(prefix)) << prefix.toStdString() << " got " << p->toStdString();
    }
    // A key file holding the certificate too is still a key file.
    ServerConfig both = good;
    both.tls = true;
    both.tlsCert = both.tlsKey = path("both.pem");
    EXPECT_EQ(problemWith(both), std::nullopt);
}

// kavori-irc.ini(5) lists the settings table's keys in its order, each
// with the default, the bounds and the choices the table gives it.
TEST(SettingsManPage, KeysAreTheTablesKeys) {
    QFile page(QStringLiteral(KAVORI_IRC_INI_MAN));
    ASSERT_TRUE(page.open(QIODevice::ReadOnly)) << KAVORI_IRC_INI_MAN;
    const QStringList lines = QString::fromUtf8(page.readAll()).split('\n');
    // The words of a line as the reader sees them: no macro, font or quote.
    const auto plain = [](QString line) {
        static const QRegularExpression macro("^\\.(B|BR|I|IR|RB|RI) ");
        line.remove(macro).remove(QRegularExpression("\\\\f[BIRP]")).remove('"');
        return line.replace("\\-", "-");
    };
    QStringList names;
    QMap<QString, QString> text;
    bool inKeys = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines[i].startsWith(".SH ")) {
            inKeys = lines[i] == ".SH KEYS";
            continue;
        }
        if (!inKeys)
            continue;
        if (lines[i] == ".TP" && lines.value(i + 1).startsWith(".B ")) {
            names << lines[++i].mid(3);
            continue;
        }
        if (!names.isEmpty())
            text[names.last()] += ' ' + plain(lines[i]);
    }
    QStringList table;
    for (const SettingKey& k : settingKeys())
        table << k.name;
    EXPECT_EQ(names, table);
    for (const SettingKey& k : settingKeys()) {
        const QString t = text.value(k.name).simplified().toLower();
        SCOPED_TRACE(k.name.toStdString() + ": " + t.toStdString());
        if (!k.byDefault.isEmpty()) {
            EXPECT_TRUE(t.contains("default " + k.byDefault.toLower()));
        }
        if (k.least) {
            EXPECT_TRUE(t.contains(QString::number(k.least)));
        }
        if (k.most) {
            EXPECT_TRUE(t.contains(QString::number(k.most)));
        }
        EXPECT_EQ(t.contains("required"), k.required);
        for (const QString& choice : k.choices)
            EXPECT_TRUE(t.contains(choice.toLower())) << choice.toStdString();
    }
}

// --help lists the table's keys in its order, each at the start of a line
// and its words wrapped within 78 columns, a line broken only where the
// next word would not fit, and a quoted example kept whole.
TEST(ConfigHelpTest, EveryKeyOnceWrappedWithin78Columns) {
    const QStringList lines = configHelp().split('\n');
    const qsizetype from = lines.indexOf("Keys:") + 1;
    ASSERT_GT(from, 0);
    QStringList names;
    for (qsizetype i = from; i < lines.size() && lines[i].startsWith("  "); ++i) {
        EXPECT_LE(lines[i].size(), 78) << lines[i].toStdString();
        if (!lines[i].startsWith("   "))
            names << lines[i].mid(2).section(' ', 0, 0);
        else
            EXPECT_TRUE(lines[i].startsWith(QString(16, ' ')) && lines[i][16] != ' ') << lines[i].toStdString();
        if (!lines.value(i + 1).startsWith(QString(16, ' ')))
            continue;
        QString next = lines[i + 1].mid(16);
        const qsizetype end = next.startsWith('"') ? next.indexOf('"', 1) + 1 : next.indexOf(' ');
        if (end > 0)
            next.truncate(end);
        EXPECT_GT(lines[i].size() + 1 + next.size(), 78)
            << lines[i].toStdString() << " had room for " << next.toStdString();
    }
    QStringList table;
    for (const SettingKey& k : settingKeys())
        table << k.name;
    EXPECT_EQ(names, table);
    EXPECT_TRUE(configHelp().contains("\"#channel key\"")) << configHelp().toStdString();
}

// Where the settings and the STS policies live by default: the XDG
// variables when they name an absolute path, else under HOME.
TEST(DefaultPathsTest, XdgFoldersOrHome) {
    const struct {
        const char* name;
        const char* xdg; // nullptr: unset
        const char* config;
        const char* sts;
    } cases[] = {
        {"absolute", "/x/dir", "/x/dir/tolvane/kavori-irc.ini", "/x/dir/tolvane/sts"},
        {"trailing_slash", "/x/dir/", "/x/dir/tolvane/kavori-irc.ini", "/x/dir/tolvane/sts"},
        {"relative_is_ignored", "x/dir", "/home/u/.config/tolvane/kavori-irc.ini", "/home/u/.local/state/tolvane/sts"},
        {"empty", "", "/home/u/.config/tolvane/kavori-irc.ini", "/home/u/.local/state/tolvane/sts"},
        {"unset", nullptr, "/home/u/.config/tolvane/kavori-irc.ini", "/home/u/.local/state/tolvane/sts"},
    };
    const tolvane::test::EnvOverride home("HOME", "/home/u");
    for (const auto& c : cases) {
        const tolvane::test::EnvOverride config("XDG_CONFIG_HOME", c.xdg);
        const tolvane::test::EnvOverride state("XDG_STATE_HOME", c.xdg);
        EXPECT_EQ(irc::defaultConfigPath(), QString::fromLatin1(c.config)) << c.name;
        EXPECT_EQ(irc::StsPolicies::defaultPath(), QString::fromLatin1(c.sts)) << c.name;
    }
}

} // namespace
