#pragma once
// The settings file of kavori-irc: one section per server setting, named
// after it, in the order the setting numbers follow.

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

namespace irc {

struct ServerConfig {
    QString name; // the setting's name (SettingNM)
    QString host;
    int port = 6667;
    bool tls = false;
    bool tlsVerify = true;
    QString tlsCa;   // extra trusted certificates (PEM file), beside the system's
    QString tlsCert; // client certificate (PEM), for SASL EXTERNAL / CertFP
    QString tlsKey;
    QString nick;
    QString user;     // defaults to the nick
    QString realname; // defaults to the nick
    QString password; // server password (PASS)
    QString saslUser;
    QString saslPassword;
    bool saslRequired = true; // a failed SASL ends the connection
    QStringList channels;
    QMap<QString, QString> channelKeys; // channel name as written -> key
    QString charset = QStringLiteral("UTF-8");
    bool autoconnect = true;
};

struct ConfigResult {
    QList<ServerConfig> servers;
    QString error;        // empty when the file is good
    QStringList warnings; // the file is usable, but the user should know
};

// The default place: $XDG_CONFIG_HOME/tolvane/kavori-irc.ini (~/.config
// when the variable is unset or empty).
QString defaultConfigPath();
ConfigResult loadConfig(const QString& path);
// The same from text already read; path only names the file in messages.
ConfigResult parseConfig(const QString& path, const QByteArray& content);

// The keys a section may hold, for --help.
QString configHelp();

} // namespace irc
