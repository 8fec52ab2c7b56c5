#include "CommandLine.h"

#include "ServerSupport.h"

#include <QRegularExpression>

namespace irc {
namespace {

// Splits off the first word; rest keeps its inner spacing.
QString takeWord(QString& rest) {
    rest = rest.trimmed();
    const qsizetype sp = rest.indexOf(QLatin1Char(' '));
    QString w = sp < 0 ? rest : rest.left(sp);
    rest = sp < 0 ? QString() : rest.mid(sp + 1).trimmed();
    return w;
}

Outbound raw(const QString& line) { return {Outbound::Kind::Raw, QString(), line}; }

} // namespace

std::optional<Outbound> commandLine(const QString& line, const QString& target, const ServerSupport& support) {
    if (!line.startsWith(QLatin1Char('/')))
        return std::nullopt;
    QString rest = line.mid(1);
    // Leading spaces are kept by takeWord's trim only for the words; the
    // text of ME/MSG/NOTICE keeps its own spacing.
    const qsizetype sp = rest.indexOf(QLatin1Char(' '));
    const QString command = (sp < 0 ? rest : rest.left(sp)).toUpper();
    QString args = sp < 0 ? QString() : rest.mid(sp + 1);

    auto channelOr = [&](QString& r) {
        QString copy = r;
        const QString first = takeWord(copy);
        if (support.isChannel(first)) {
            r = copy;
            return first;
        }
        return target;
    };

    if (command == QLatin1String("MODE")) {
        if (args.trimmed().isEmpty())
            return std::nullopt;
        return raw(QStringLiteral("MODE ") + args.trimmed());
    }
    if (command == QLatin1String("ME")) {
        if (args.isEmpty() || target.isEmpty())
            return std::nullopt;
        return Outbound{Outbound::Kind::Action, target, args};
    }
    if (command == QLatin1String("JOIN")) {
        QString r = args;
        const QString chans = takeWord(r);
        const QString key = takeWord(r);
        if (chans.isEmpty())
            return std::nullopt;
        return raw(QStringLiteral("JOIN ") + chans + (key.isEmpty() ? QString() : QLatin1Char(' ') + key));
    }
    if (command == QLatin1String("PART")) {
        QString r = args;
        const QString chan = channelOr(r);
        if (!support.isChannel(chan))
            return std::nullopt;
        r = r.trimmed();
        return raw(QStringLiteral("PART ") + chan + (r.isEmpty() ? QString() : QStringLiteral(" :") + r));
    }
    if (command == QLatin1String("NICK")) {
        QString r = args;
        const QString nick = takeWord(r);
        if (nick.isEmpty() || !r.isEmpty())
            return std::nullopt;
        return raw(QStringLiteral("NICK ") + nick);
    }
    if (command == QLatin1String("TOPIC")) {
        QString r = args;
        const QString chan = channelOr(r);
        if (!support.isChannel(chan))
            return std::nullopt;
        r = r.trimmed();
        return raw(QStringLiteral("TOPIC ") + chan + (r.isEmpty() ? QString() : QStringLiteral(" :") + r));
    }
    if (command == QLatin1String("KICK")) {
        QString r = args;
        const QString chan = channelOr(r);
        const QString nick = takeWord(r);
        if (!support.isChannel(chan) || nick.isEmpty())
            return std::nullopt;
        return raw(QStringLiteral("KICK ") + chan + QLatin1Char(' ') + nick +
                   (r.isEmpty() ? QString() : QStringLiteral(" :") + r));
    }
    if (command == QLatin1String("MSG") || command == QLatin1String("NOTICE")) {
        QString r = args;
        const QString to = takeWord(r);
        // The text after the nick keeps its spacing, less the one separator.
        const qsizetype at = args.indexOf(to) + to.size();
        const QString text = args.mid(at + 1);
        if (to.isEmpty() || text.isEmpty())
            return std::nullopt;
        return Outbound{command == QLatin1String("MSG") ? Outbound::Kind::Privmsg : Outbound::Kind::Notice, to, text};
    }
    if (command == QLatin1String("QUOTE") || command == QLatin1String("RAW")) {
        if (args.trimmed().isEmpty())
            return std::nullopt;
        return raw(args.trimmed());
    }
    return std::nullopt;
}

} // namespace irc
