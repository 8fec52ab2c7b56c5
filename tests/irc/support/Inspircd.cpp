#include "Inspircd.h"

#include "LineSocket.h"
#include "Ngircd.h" // writeFile

#include <QDir>
#include <QFileInfo>
#include <QTcpSocket>
#include <QRegularExpression>
#include <QTest>
#include <QVersionNumber>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace irctest {
namespace {

constexpr char Oper[] = "tester";
constexpr char OperPassword[] = "oper-secret";
constexpr char Vhost[] = "staff.irc.test";
constexpr char ServerPassword[] = "letmein";

// The connect classes' shared limits: raw clients and the client under test
// burst lines and open many connections from 127.0.0.1; no fake lag, no
// excess-flood kill, no reverse DNS or ident lookups to wait for.
constexpr char Unthrottled[] = "timeout=\"60\" pingfreq=\"120\" hardsendq=\"4M\" softsendq=\"1M\" recvq=\"64K\" "
                               "threshold=\"100000\" commandrate=\"100000000\" fakelag=\"no\" "
                               "localmax=\"1000\" globalmax=\"1000\" maxchans=\"100\" limit=\"5000\" "
                               "resolvehostnames=\"no\" useident=\"no\"";

// Only what the tests need: capability negotiation and the IRCv3 features
// that ride on it, NAMES with every prefix and full masks. InspIRCd 4
// renamed namesx to multiprefix.
constexpr const char* Modules[] = {"cap",
                                   "ircv3",
                                   "ircv3_batch",
                                   "ircv3_capnotify",
                                   "ircv3_chghost",
                                   "ircv3_ctctags",
                                   "ircv3_echomessage",
                                   "ircv3_msgid",
                                   "ircv3_servertime",
                                   "uhnames"};

// What InspIRCd 3 and 4 spell differently in the configuration the tests
// need (each major version refuses or ignores the other's spelling).
struct Dialect {
    const char* allPrefixesModule;
    const char* logLevel;
    bool codepageModule; // 4 dropped <options casemapping>; the module maps
};
constexpr Dialect Dialects[] = {
    {"namesx", "default", false},    // 3
    {"multiprefix", "normal", true}, // 4
};

// RFC 1459's mapping as InspIRCd 4's codepage module takes it: nick
// characters as 4's own rfc1459 example has them, and []\~ folding to
// {}|^ beside the letters.
QString rfc1459Codepage() {
    QString c = "<codepage name=\"rfc1459\">\n"
                "<cpchars index=\"45\">\n"
                "<cpchars begin=\"48\" end=\"57\">\n"
                "<cpchars begin=\"65\" end=\"90\" front=\"yes\">\n"
                "<cpchars begin=\"91\" end=\"96\" front=\"yes\">\n"
                "<cpchars begin=\"97\" end=\"122\" front=\"yes\">\n"
                "<cpchars begin=\"123\" end=\"125\" front=\"yes\">\n";
    for (int lower = 'a'; lower <= '~'; ++lower) // a-z, then {|}~
        c += QString("<cpcase lower=\"%1\" upper=\"%2\">\n").arg(lower).arg(lower - 32);
    return c;
}

QString attr(const QString& path) { return path.toHtmlEscaped(); }

int leadingNumber(const QString& text) {
    const QRegularExpressionMatch m = QRegularExpression("^(\\d{1,3})\\.").match(text);
    return m.hasMatch() ? m.captured(1).toInt() : 0;
}

} // namespace

int Inspircd::majorVersion(const QString& binary, QString& why) {
    // fetch-inspircd.sh's layout: inspircd-<package version>/usr/sbin/inspircd.
    const QString folder = QDir::cleanPath(QFileInfo(binary).absolutePath() + "/../..");
    const QString name = QFileInfo(folder).fileName();
    if (name.startsWith("inspircd-"))
        if (const int major = leadingNumber(name.mid(int(sizeof("inspircd-")) - 1)))
            return major;
    // Any other place ($TOLVANE_INSPIRCD): the binary says, e.g.
    // "InspIRCd-3.15.0" or "InspIRCd-4.7.0-debian@...".
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(binary, {"--version"});
    if (!p.waitForFinished(5000)) {
        p.kill();
        p.waitForFinished(1000);
        why = binary + " --version did not answer";
        return 0;
    }
    const QString out = QString::fromUtf8(p.readAll().left(4096));
    const QRegularExpressionMatch m = QRegularExpression("InspIRCd-(\\d{1,3})\\.").match(out);
    if (!m.hasMatch()) {
        why = "no version in " + binary + " --version: " + out.trimmed();
        return 0;
    }
    return m.captured(1).toInt();
}

QString Inspircd::operName() { return Oper; }
QString Inspircd::operPassword() { return OperPassword; }
QString Inspircd::vhost() { return Vhost; }
QString Inspircd::serverPassword() { return ServerPassword; }

Inspircd::~Inspircd() { stop(); }

QString Inspircd::findBinary(QString& why) {
    const QString fromEnv = qEnvironmentVariable("TOLVANE_INSPIRCD");
    if (!fromEnv.isEmpty()) {
        if (QFileInfo(fromEnv).isExecutable())
            return fromEnv;
        why = "TOLVANE_INSPIRCD=" + fromEnv + " is not an executable file";
        return QString();
    }
    QString cache = qEnvironmentVariable("XDG_CACHE_HOME");
    if (cache.isEmpty())
        cache = QDir::homePath() + "/.cache";
    const QDir dir(cache + "/tolvane");
    QString best;
    QVersionNumber bestVersion;
    for (const QString& name : dir.entryList({"inspircd-*"}, QDir::Dirs)) {
        const QString binary = dir.filePath(name + "/usr/sbin/inspircd");
        const QVersionNumber v = QVersionNumber::fromString(name.mid(int(sizeof("inspircd-")) - 1));
        if (QFileInfo(binary).isExecutable() && (best.isEmpty() || v > bestVersion)) {
            best = binary;
            bestVersion = v;
        }
    }
    if (best.isEmpty())
        why = "no InspIRCd unpacked under " + dir.path() + ": run scripts/fetch-inspircd.sh (or set TOLVANE_INSPIRCD)";
    return best;
}

bool Inspircd::start() {
    m_error.clear();
    m_binary = findBinary(m_error);
    if (m_binary.isEmpty())
        return false;
    // The package's layout: usr/sbin/inspircd beside usr/lib/inspircd/modules.
    const QString modules = QFileInfo(m_binary).absoluteDir().filePath("../lib/inspircd/modules");
    if (!QFileInfo::exists(modules + "/m_cap.so")) {
        m_error = "no InspIRCd modules in " + QDir::cleanPath(modules);
        return false;
    }
    if (!m_dir.isValid()) {
        m_error = "no temporary folder: " + m_dir.errorString();
        return false;
    }
    m_port = freePort();
    do
        m_passwordPort = freePort();
    while (m_passwordPort == m_port);

    const int major = majorVersion(m_binary, m_error);
    if (major == 0)
        return false;
    if (major < 3 || major > 4) {
        m_error =
            QString("InspIRCd %1 (%2): the tests know the configuration of 3 and 4 only").arg(major).arg(m_binary);
        return false;
    }
    const Dialect& dialect = Dialects[major - 3];

    const QString d = attr(m_dir.path());
    const QString common = QString::fromLatin1(Unthrottled);
    QString conf =
        QString("<path moduledir=\"%1\" configdir=\"%2\" datadir=\"%2\" logdir=\"%2\" runtimedir=\"%2\">\n")
            .arg(attr(QDir::cleanPath(modules)), d) +
        "<server name=\"irc.test\" description=\"Tolvane test server\" network=\"TolvaneTest\">\n"
        "<admin name=\"Tolvane\" nick=\"tolvane\" email=\"tolvane@irc.test\">\n" +
        QString("<bind address=\"127.0.0.1\" port=\"%1\" type=\"clients\">\n").arg(m_port) +
        QString("<bind address=\"127.0.0.1\" port=\"%1\" type=\"clients\">\n").arg(m_passwordPort) +
        // A class bound to one port: a client with a wrong password matches
        // no class at all instead of falling through to the open one.
        QString("<connect name=\"locked\" allow=\"*\" port=\"%1\" password=\"%2\" %3>\n")
            .arg(m_passwordPort)
            .arg(ServerPassword, common) +
        QString("<connect name=\"main\" allow=\"*\" port=\"%1\" %2>\n").arg(m_port).arg(common) +
        QString("<files motd=\"%1/motd.txt\">\n").arg(d) +
        // No lookups are made; the resolver is pinned so that none could
        // leave the machine.
        "<dns server=\"127.0.0.1\" timeout=\"1\">\n" + QString("<limits maxnick=\"%1\">\n").arg(NickLen) +
        QString("<log method=\"file\" type=\"* -USERINPUT -USEROUTPUT\" level=\"%1\" "
                "target=\"%2/inspircd.log\">\n")
            .arg(dialect.logLevel, d) +
        "<class name=\"Everything\" commands=\"*\" privs=\"*\" usermodes=\"*\" chanmodes=\"*\" snomasks=\"*\">\n" +
        QString("<type name=\"Tester\" classes=\"Everything\" vhost=\"%1\">\n").arg(Vhost) +
        QString("<oper name=\"%1\" password=\"%2\" host=\"*@127.0.0.1\" type=\"Tester\">\n").arg(Oper, OperPassword);
    // Another mapping than ngircd's ascii: []\~ fold to {}|^.
    if (dialect.codepageModule)
        conf += "<module name=\"codepage\">\n" + rfc1459Codepage();
    else
        conf += "<options casemapping=\"rfc1459\">\n";
    for (const char* m : Modules)
        conf += QString("<module name=\"%1\">\n").arg(m);
    conf += QString("<module name=\"%1\">\n").arg(dialect.allPrefixesModule);
    if (!writeFile(m_dir.filePath("inspircd.conf"), conf.toUtf8()) ||
        !writeFile(m_dir.filePath("motd.txt"), "Tolvane test server\n")) {
        m_error = "cannot write the configuration into " + m_dir.path();
        return false;
    }
    return launch();
}

bool Inspircd::launch() {
    QStringList args{"--config", m_dir.filePath("inspircd.conf"), "--nofork", "--nopid"};
    // InspIRCd 3 and 4 stop at once when started as root unless told that this
    // is meant; CI runs as root. The server only listens on 127.0.0.1 and
    // writes only into the test's temporary folder.
    if (::geteuid() == 0)
        args << "--runasroot";
    m_proc.setProcessChannelMode(QProcess::MergedChannels);
    // A test that crashes must not leave a server behind.
    m_proc.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    if (!startListening(m_proc, m_binary, args, m_port, 10000, m_error)) {
        m_error += logTail();
        return false;
    }
    return true;
}

QString Inspircd::logTail() const {
    QFile log(m_dir.filePath("inspircd.log"));
    if (!log.open(QIODevice::ReadOnly))
        return QString();
    // The end holds the reason; the start is module loading.
    if (log.size() > 4096)
        log.seek(log.size() - 4096);
    return "\n--- inspircd.log:\n" + QString::fromUtf8(log.readAll());
}

bool Inspircd::restart() {
    stop();
    m_error.clear();
    return launch();
}

void Inspircd::stop() { stopServer(m_proc, 5000); }

} // namespace irctest
