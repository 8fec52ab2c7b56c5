/*
 * Parses raw IRC lines into IrcMessage. Tags are read first, then the optional prefix, which
 * parsePrefix splits, then the command and its parameters. Tag values are unescaped on the way in.
 * Malformed input still yields a message rather than an error.
 */
#include "IrcMessage.h"

namespace irc {

// Example: user "u" and host "h" give "u@h". A prefix with only a host, such as "nick@h", gives
// "@h".
QString Prefix::address() const {
    if (user.isEmpty() && host.isEmpty())
        return QString();
    return user + QLatin1Char('@') + host;
}

// Example: "n!u@h" gives n, u and h. "n@h" gives nick n and host h. "n!u" gives user u and an
// empty host. "irc.server" with neither '!' nor '@' gives only a nick. The '@' is searched from
// the '!' on, so an '@' inside the nick part is kept in the nick.
Prefix parsePrefix(const QString& text) {
    Prefix p;
    const qsizetype bang = text.indexOf(QLatin1Char('!'));
    const qsizetype at = text.indexOf(QLatin1Char('@'), bang < 0 ? 0 : bang);
    if (bang >= 0) {
        p.nick = text.left(bang);
        p.user = at >= 0 ? text.mid(bang + 1, at - bang - 1) : text.mid(bang + 1);
        p.host = at >= 0 ? text.mid(at + 1) : QString();
    } else if (at >= 0) {
        p.nick = text.left(at);
        p.host = text.mid(at + 1);
    } else {
        p.nick = text;
    }
    return p;
}

// Example: "a\:b\sc" becomes "a;b c". An unknown escape such as "\x" gives the character itself,
// "x".
QString unescapeTagValue(QStringView value) {
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c != QLatin1Char('\\')) {
            out += c;
            continue;
        }
        if (++i >= value.size())
            break; // a lone trailing backslash is dropped
        switch (value.at(i).unicode()) {
        case ':': out += QLatin1Char(';'); break;
        case 's': out += QLatin1Char(' '); break;
        case '\\': out += QLatin1Char('\\'); break;
        case 'r': out += QLatin1Char('\r'); break;
        case 'n': out += QLatin1Char('\n'); break;
        default: out += value.at(i); break;
        }
    }
    return out;
}

// Example: "@id=1;ok :n!u@h privmsg #c :hi there" gives tags {id: "1", ok: ""}, prefix n/u/h,
// command "PRIVMSG" and params ["#c", "hi there"]. Runs of spaces between words are skipped.
IrcMessage IrcMessage::parse(const QString& line) {
    IrcMessage m;
    qsizetype pos = 0;
    const qsizetype n = line.size();
    auto skipSpaces = [&] {
        while (pos < n && line.at(pos) == QLatin1Char(' '))
            ++pos;
    };
    auto word = [&] {
        const qsizetype start = pos;
        while (pos < n && line.at(pos) != QLatin1Char(' '))
            ++pos;
        return line.mid(start, pos - start);
    };

    skipSpaces();
    if (pos < n && line.at(pos) == QLatin1Char('@')) {
        // Read in place: most lines of a busy channel carry tags.
        const qsizetype start = ++pos;
        while (pos < n && line.at(pos) != QLatin1Char(' '))
            ++pos;
        const QStringView tags = QStringView(line).mid(start, pos - start);
        // Empty tags between ';' are skipped. A repeated tag key keeps its last value.
        for (const QStringView tag : tags.tokenize(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            const qsizetype eq = tag.indexOf(QLatin1Char('='));
            if (eq < 0)
                m.tags.insert(tag.toString(), QString());
            else
                m.tags.insert(tag.left(eq).toString(), unescapeTagValue(tag.mid(eq + 1)));
        }
        skipSpaces();
    }
    if (pos < n && line.at(pos) == QLatin1Char(':')) {
        ++pos;
        m.prefix = parsePrefix(word());
        skipSpaces();
    }
    // Upper-cased so that callers compare commands exactly. Digits are unchanged, so "001" stays
    // numeric.
    m.command = word().toUpper();
    while (true) {
        skipSpaces();
        if (pos >= n)
            break;
        if (line.at(pos) == QLatin1Char(':')) {
            // A ':' that starts a parameter takes the rest of the line, spaces included, as the
            // last parameter.
            m.params << line.mid(pos + 1);
            break;
        }
        m.params << word();
    }
    return m;
}

} // namespace irc
