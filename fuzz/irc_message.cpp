// One IRC line as a server sends it. Parsing never fails; what comes out is
// checked against the header (the command upper case, no middle parameter
// empty or holding a blank) and written back as a line, which must parse
// to the same message.

#include "FuzzSupport.h"

#include "IrcMessage.h"

using namespace irc;

namespace {

QString escapeTagValue(const QString& value) {
    QString out;
    for (QChar c : value) {
        switch (c.unicode()) {
        case ';': out += QLatin1String("\\:"); break;
        case ' ': out += QLatin1String("\\s"); break;
        case '\\': out += QLatin1String("\\\\"); break;
        case '\r': out += QLatin1String("\\r"); break;
        case '\n': out += QLatin1String("\\n"); break;
        default: out += c;
        }
    }
    return out;
}

// The message as a line again, in the form the parser reads back.
QString write(const IrcMessage& m) {
    QString line;
    if (!m.tags.isEmpty() || m.command.startsWith(QLatin1Char('@'))) {
        QStringList tags;
        for (auto it = m.tags.cbegin(); it != m.tags.cend(); ++it)
            tags << (it.value().isEmpty() && !it.key().isEmpty()
                         ? it.key()
                         : it.key() + QLatin1Char('=') + escapeTagValue(it.value()));
        line += QLatin1Char('@') + tags.join(QLatin1Char(';')) + QLatin1Char(' ');
    }
    const Prefix& p = m.prefix;
    QString prefix = p.nick;
    // The '!' goes in whenever the parser could otherwise split elsewhere.
    if (!p.user.isEmpty() || p.nick.contains(QLatin1Char('@')) || p.host.contains(QLatin1Char('!')))
        prefix += QLatin1Char('!') + p.user;
    if (!p.host.isEmpty())
        prefix += QLatin1Char('@') + p.host;
    if (!prefix.isEmpty() || m.command.startsWith(QLatin1Char(':')))
        line += QLatin1Char(':') + prefix + QLatin1Char(' ');
    line += m.command;
    for (qsizetype i = 0; i < m.params.size(); ++i) {
        const QString& param = m.params.at(i);
        const bool trailing = param.isEmpty() || param.contains(QLatin1Char(' ')) || param.startsWith(QLatin1Char(':'));
        FUZZ_CHECK(!trailing || i == m.params.size() - 1, fuzz::visible(param));
        line += QLatin1Char(' ') + (trailing ? QLatin1Char(':') + param : param);
    }
    return line;
}

bool same(const IrcMessage& a, const IrcMessage& b) {
    return a.tags == b.tags && a.prefix.nick == b.prefix.nick && a.prefix.user == b.prefix.user &&
           a.prefix.host == b.prefix.host && a.command == b.command && a.params == b.params;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString line = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const IrcMessage m = IrcMessage::parse(line);

    for (QChar c : m.command) {
        FUZZ_CHECK(c != QLatin1Char(' '), fuzz::visible(line));
        FUZZ_CHECK(c.unicode() > 0x7F || !c.isLower(), fuzz::visible(m.command));
    }
    FUZZ_CHECK(!m.command.isEmpty() || m.params.isEmpty(), fuzz::visible(line));
    if (m.isNumeric())
        FUZZ_CHECK(m.command.size() == 3, m.command);
    for (auto it = m.tags.cbegin(); it != m.tags.cend(); ++it)
        FUZZ_CHECK(!it.key().contains(QLatin1Char(';')) && !it.key().contains(QLatin1Char(' ')),
                   fuzz::visible(it.key()));
    FUZZ_CHECK(!m.prefix.nick.contains(QLatin1Char('!')), fuzz::visible(m.prefix.nick));
    FUZZ_CHECK(!m.prefix.user.contains(QLatin1Char('@')), fuzz::visible(m.prefix.user));
    FUZZ_CHECK(m.prefix.address().isEmpty() == (m.prefix.user.isEmpty() && m.prefix.host.isEmpty()),
               fuzz::visible(line));

    if (m.command.isEmpty())
        return 0;
    const QString again = write(m);
    FUZZ_CHECK(same(m, IrcMessage::parse(again)), fuzz::visible(line) + QStringLiteral(" -> ") + fuzz::visible(again));
    return 0;
}
