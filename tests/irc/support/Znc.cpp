#include "Znc.h"

#include "LineSocket.h"
#include "Ngircd.h"
#include "Weechat.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace irctest {
namespace {

// As root ZNC refuses to run, and with --allow-root it still waits 30 s
// before it starts; so as root it runs as nobody, which must own its folder.
struct Account {
    uid_t uid;
    gid_t gid;
};

bool dropRoot() { return ::geteuid() == 0; }

bool unprivileged(Account& out) {
    const passwd* pw = ::getpwnam("nobody");
    const group* gr = ::getgrnam("nogroup");
    if (!pw || !gr)
        return false;
    out = {pw->pw_uid, gr->gr_gid};
    return true;
}

bool giveTo(const Account& a, const QString& path) {
    return ::chown(QFile::encodeName(path).constData(), a.uid, a.gid) == 0;
}

} // namespace

Znc::~Znc() { stop(); }

bool Znc::start(quint16 ircPort, const QString& nick, const QStringList& channels) {
    m_ircPort = ircPort;
    m_nick = nick;
    m_channels = channels;
    m_port = freePort();
    m_dataDir = m_dir.filePath("znc");
    const QString configs = m_dataDir + "/configs";
    if (!QDir().mkpath(configs)) {
        m_error = "cannot make " + configs;
        return false;
    }
    const QByteArray size = QByteArray::number(m_bufferSize);
    QByteArray chans;
    for (const QString& c : channels)
        chans += "\t\t<Chan " + c.toUtf8() + ">\n\t\t</Chan>\n";
    // ConnectDelay and ServerThrottle 1: a quick first connection, and a
    // reconnection once a second rather than in a tight loop (with 0, a
    // refused server floods every client with thousands of status lines).
    // Buffers are played back to every client and never cleared by it.
    // ZNC's own anti-flood (2 lines a second after a burst of 9) would hold
    // the lines of a test for seconds: off, as WeeChat's is.
    const QByteArray conf = "Version = 1.8.2\n"
                            "ConnectDelay = 1\n"
                            "ServerThrottle = 1\n"
                            "<Listener plain>\n"
                            "\tHost = 127.0.0.1\n"
                            "\tPort = " +
                            QByteArray::number(m_port) +
                            "\n"
                            "\tIPv4 = true\n"
                            "\tIPv6 = false\n"
                            "\tSSL = false\n"
                            "</Listener>\n"
                            "<User " +
                            user().toUtf8() +
                            ">\n"
                            "\tPass = plain#" +
                            password().toUtf8() +
                            "\n"
                            "\tNick = " +
                            nick.toUtf8() + "\n\tAltNick = " + nick.toUtf8() +
                            "_\n"
                            "\tIdent = " +
                            nick.toUtf8() +
                            "\n"
                            "\tRealName = ZNC under test\n"
                            "\tAutoClearChanBuffer = false\n"
                            "\tAutoClearQueryBuffer = false\n"
                            "\tChanBufferSize = " +
                            size + "\n\tQueryBufferSize = " + size +
                            "\n"
                            "\t<Network " +
                            network().toUtf8() +
                            ">\n"
                            "\t\tServer = 127.0.0.1 " +
                            QByteArray::number(ircPort) + "\n\t\tFloodRate = 1000\n\t\tFloodBurst = 1000\n" + chans +
                            "\t</Network>\n"
                            "</User>\n";
    if (!writeFile(configs + "/znc.conf", conf)) {
        m_error = "cannot write znc.conf";
        return false;
    }
    if (dropRoot()) {
        Account a;
        if (!unprivileged(a)) {
            m_error = "no user nobody or group nogroup";
            return false;
        }
        // The temporary folder is root's and 0700: nobody may only pass.
        if (::chmod(QFile::encodeName(m_dir.path()).constData(), 0711) != 0 || !giveTo(a, m_dataDir) ||
            !giveTo(a, configs) || !giveTo(a, configs + "/znc.conf")) {
            m_error = "cannot hand " + m_dataDir + " to nobody";
            return false;
        }
    }
    return launch();
}

bool Znc::launch() {
    m_error.clear();
    m_proc.setProcessChannelMode(QProcess::MergedChannels);
    const QStringList znc = {"znc", "--foreground", "--no-color", "--datadir", m_dataDir};
    const QStringList command =
        dropRoot() ? QStringList{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"} + znc : znc;
    if (!startListening(m_proc, command.first(), command.mid(1), m_port, 15000, m_error))
        return false;
    return waitForMember(m_ircPort, m_nick, m_channels, 15000, m_error);
}

bool Znc::restart() {
    stop();
    // Else the old session, still listed for a moment, would pass for the new.
    if (!waitForAbsence(m_ircPort, m_nick, 10000, m_error))
        return false;
    return launch();
}

void Znc::stop() { stopServer(m_proc, 10000); }

} // namespace irctest
