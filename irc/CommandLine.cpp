/*
 * Turns a typed "/COMMAND args" line into an Outbound. The word after the slash is upper-cased and
 * picks a branch. MODE, JOIN, PART, NICK, TOPIC and KICK build a Line through lineOf; ME, MSG and
 * NOTICE build Action, Privmsg or Notice with their text unchanged; QUOTE and RAW pass the text on
 * as Raw. ServerSupport decides what counts as a channel and which channels can be joined.
 */
#include "CommandLine.h"

#include "ServerSupport.h"

#include <QRegularExpression>

namespace irc {
namespace {

// Splits off the first word; rest keeps its inner spacing.
QString takeWord(QString& rest) {
    // Only a space separates words. For " a  b c", the word is "a" and rest becomes "b c".
    rest = rest.trimmed();
    const qsizetype sp = rest.indexOf(QLatin1Char(' '));
    QString w = sp < 0 ? rest : rest.left(sp);
    rest = sp < 0 ? QString() : rest.mid(sp + 1).trimmed();
    return w;
}

Outbound raw(const QString& line) { return {Outbound::Kind::Raw, QString(), line, {}}; }

Outbound lineOf(const QString& command, const QStringList& middles, const QString& trailing = QString()) {
    Outbound out;
    out.line.command = command;
    out.line.middles = middles;
    // An empty trailing is never assigned, so PART, TOPIC or KICK without a reason keep the line's
    // default trailing.
    if (!trailing.isEmpty())
        out.line.trailing = trailing;
    return out;
}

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

    // The first word is taken only when it is a channel; otherwise r is left untouched and the
    // typed-for target is used. For "/PART bye" typed in #c, the part is from #c with the reason
    // "bye".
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
        // "+b :x" stays a trailing word; every other word is a middle.
        QString r = args.trimmed();
        QStringList words;
        // Words are middles until one starts with ':'. For "+b :x y", the middles are ["+b"] and
        // the trailing is "x y".
        while (!r.isEmpty() && !r.startsWith(QLatin1Char(':')))
            words << takeWord(r);
        return lineOf(QStringLiteral("MODE"), words, r.startsWith(QLatin1Char(':')) ? r.mid(1) : QString());
    }
    if (command == QLatin1String("ME")) {
        if (args.isEmpty() || target.isEmpty())
            return std::nullopt;
        return Outbound{Outbound::Kind::Action, target, args, {}};
    }
    if (command == QLatin1String("JOIN")) {
        QString r = args;
        const QString chans = takeWord(r);
        const QString key = takeWord(r);
        if (chans.isEmpty())
            return std::nullopt;
        // A single unjoinable name in the comma list refuses the whole line.
        for (const QString& c : chans.split(QLatin1Char(',')))
            if (!support.isJoinable(c))
                return std::nullopt;
        return lineOf(QStringLiteral("JOIN"), key.isEmpty() ? QStringList{chans} : QStringList{chans, key});
    }
    if (command == QLatin1String("PART")) {
        QString r = args;
        const QString chan = channelOr(r);
        // When the line names no channel and the target is a nick, the check fails and nothing is
        // sent.
        if (!support.isChannel(chan))
            return std::nullopt;
        r = r.trimmed();
        return lineOf(QStringLiteral("PART"), {chan}, r);
    }
    if (command == QLatin1String("NICK")) {
        QString r = args;
        const QString nick = takeWord(r);
        // A nick followed by more words is refused, not truncated.
        if (nick.isEmpty() || !r.isEmpty())
            return std::nullopt;
        return lineOf(QStringLiteral("NICK"), {nick});
    }
    if (command == QLatin1String("TOPIC")) {
        QString r = args;
        const QString chan = channelOr(r);
        if (!support.isChannel(chan))
            return std::nullopt;
        r = r.trimmed();
        return lineOf(QStringLiteral("TOPIC"), {chan}, r);
    }
    if (command == QLatin1String("KICK")) {
        QString r = args;
        const QString chan = channelOr(r);
        const QString nick = takeWord(r);
        if (!support.isChannel(chan) || nick.isEmpty())
            return std::nullopt;
        return lineOf(QStringLiteral("KICK"), {chan, nick}, r);
    }
    if (command == QLatin1String("MSG") || command == QLatin1String("NOTICE")) {
        QString r = args;
        const QString to = takeWord(r);
        // The text after the nick keeps its spacing, less the one separator.
        const qsizetype at = args.indexOf(to) + to.size();
        const QString text = args.mid(at + 1);
        if (to.isEmpty() || text.isEmpty())
            return std::nullopt;
        return Outbound{
            command == QLatin1String("MSG") ? Outbound::Kind::Privmsg : Outbound::Kind::Notice, to, text, {}};
    }
    if (command == QLatin1String("QUOTE") || command == QLatin1String("RAW")) {
        if (args.trimmed().isEmpty())
            return std::nullopt;
        return raw(args.trimmed());
    }
    return std::nullopt;
}

} // namespace irc
