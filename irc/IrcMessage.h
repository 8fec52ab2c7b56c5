#pragma once
// One IRC line as servers send it: IRCv3 tags, the prefix, the command and
// its parameters. Parsing never fails; a line without a command parses to an
// empty command, which callers skip.

#include <QMap>
#include <QString>
#include <QStringList>

namespace irc {

struct Prefix {
    QString nick; // or the server name when the prefix names a server
    QString user;
    QString host;
    // "user@host", the form the events carry; empty when the prefix has neither.
    QString address() const;
};

struct IrcMessage {
    QMap<QString, QString> tags; // unescaped values
    Prefix prefix;
    QString command;    // upper case; numerics stay three digits
    QStringList params; // the trailing parameter is the last one

    bool isNumeric() const {
        return command.size() == 3 && command.at(0).isDigit() && command.at(1).isDigit() && command.at(2).isDigit();
    }
    QString param(qsizetype i) const { return i < params.size() ? params.at(i) : QString(); }
    // The last parameter (often the trailing text); empty when there is none.
    QString last() const { return params.isEmpty() ? QString() : params.constLast(); }

    static IrcMessage parse(const QString& line);
};

Prefix parsePrefix(const QString& text);
QString unescapeTagValue(QStringView value);

} // namespace irc
