#pragma once
// A real InspIRCd (3 on Debian 12, 4 on 13) with a configuration of the
// test's own on free ports: the second real server beside ngircd, for what ngircd cannot show (IRCv3
// capabilities, a host that changes under a client with 396 and CHGHOST,
// a short NICKLEN, RFC 1459 case mapping). Debian's package cannot be
// installed beside ngircd, so it runs from the folder that
// scripts/fetch-inspircd.sh unpacks.

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace irctest {

class Inspircd {
public:
    // The server's NICKLEN: longer nicks are refused with 432, not cut.
    static constexpr int NickLen = 20;

    ~Inspircd();
    bool start();
    bool restart(); // same ports and configuration
    void stop();
    quint16 port() const { return m_port; }
    // A port whose clients must send PASS serverPassword(); with any other
    // password or none the server closes the link before 001.
    quint16 passwordPort() const { return m_passwordPort; }
    static QString serverPassword();
    QString error() const { return m_error; }
    QString dir() const { return m_dir.path(); }
    // `OPER operName() operPassword()` makes a client an operator who may
    // KILL, and changes its displayed host to vhost() (396, CHGHOST).
    static QString operName();
    static QString operPassword();
    static QString vhost();
    static int nickLen() { return NickLen; }

    // The server binary: $TOLVANE_INSPIRCD, else the newest folder
    // inspircd-<version> under ${XDG_CACHE_HOME:-$HOME/.cache}/tolvane.
    // Empty, with the reason in why, when there is none.
    static QString findBinary(QString& why);
    // 3 or 4, from the folder fetch-inspircd.sh names after the package's
    // version, else from `binary --version`: the two majors take different
    // configurations. 0, with the reason in why, when neither tells.
    static int majorVersion(const QString& binary, QString& why);

private:
    bool launch();
    QString logTail() const;
    QTemporaryDir m_dir;
    QProcess m_proc;
    QString m_binary;
    quint16 m_port = 0;
    quint16 m_passwordPort = 0;
    QString m_error;
};

} // namespace irctest
