#pragma once
// What a server announces in RPL_ISUPPORT (005) that a client must honour:
// how nicks and channels compare (CASEMAPPING), which channel modes are
// shown as nick prefixes (PREFIX), which characters start a channel and how
// long a nick may be.

#include <QHash>
#include <QString>
#include <QStringList>

#include <utility>

namespace irc {

// Whether a channel name may be kept for rejoining and written into a JOIN
// line: it starts with one of chanTypes, is not "0" (JOIN 0 leaves every
// channel), holds no comma (it would name two), no space and no control
// character (C0, DEL, or any other; NUL, CR and LF among them), and has at
// most maxBytes bytes in UTF-8 (0: no bound known). Names a server echoes
// are held to it too: it may send back anything.
bool isJoinableChannel(QStringView name, QStringView chanTypes, int maxBytes);

class ServerSupport {
public:
    enum class CaseMapping { Ascii, Rfc1459, StrictRfc1459, Rfc8265 };

    // Tokens of one 005 line, without the leading nick and trailing text.
    void apply(const QStringList& tokens);
    void reset() { *this = ServerSupport(); }
    // What the next connection to the same server relies on before the
    // server says it again: how names compare (so keys and masks stay
    // folded alike), how long a nick may be (fallback nicks during
    // registration) and how many channels one JOIN may name. The rest
    // starts from the defaults.
    ServerSupport carriedOver() const;

    CaseMapping caseMapping() const { return m_caseMapping; }
    // UTF8MAPPING=rfc8265 beside CASEMAPPING: names beyond ASCII compare by
    // Unicode case and form too.
    bool utf8Mapping() const { return m_utf8Mapping; }
    // The rules fold() follows; names folded under other rules must be folded again.
    using Folding = std::pair<CaseMapping, bool>;
    Folding folding() const { return {m_caseMapping, m_utf8Mapping}; }
    QString prefixSymbols() const { return m_prefixSymbols; }
    // The longest nick the server takes; 9 (the RFC's) until it says.
    int nickLen() const { return m_nickLen; }
    // The most targets one line of a command may name (TARGMAX); 0: no limit.
    int targetsOf(const QString& command) const { return m_targets.value(command.toUpper(), 0); }

    // Lower-case form for comparing nicks and channel names.
    QString fold(const QString& name) const;
    bool same(const QString& a, const QString& b) const;
    bool isChannel(const QString& name) const;
    // The longest channel name the server takes, in bytes (CHANNELLEN); 0
    // until it says.
    int channelLen() const { return m_channelLen; }
    // Whether a name may be kept for rejoining and sent in a JOIN line to
    // this server (see isJoinableChannel).
    bool isJoinable(QStringView name) const;
    // The symbol shown for a prefix mode ('o' -> '@'); null when it has none.
    QChar symbolOf(QChar mode) const;
    // Rank of a symbol: 0 is the highest; -1 when it is no prefix symbol.
    int rankOf(QChar symbol) const { return int(m_prefixSymbols.indexOf(symbol)); }
    // Whether a channel mode letter takes a parameter (CHANMODES and PREFIX).
    bool modeTakesParam(QChar mode, bool adding) const;

private:
    QChar foldChar(QChar c) const;

    bool unicodeFold() const { return m_utf8Mapping || m_caseMapping == CaseMapping::Rfc8265; }

    CaseMapping m_caseMapping = CaseMapping::Rfc1459; // the RFC's default
    bool m_utf8Mapping = false;
    QString m_prefixModes = QStringLiteral("ov");
    QString m_prefixSymbols = QStringLiteral("@+");
    QString m_chanTypes = QStringLiteral("#&");
    int m_nickLen = 9;
    int m_channelLen = 0;
    QHash<QString, int> m_targets; // TARGMAX: command -> most targets
    QStringList m_chanModes{QStringLiteral("beI"), QStringLiteral("k"), QStringLiteral("l"), QStringLiteral("imnpst")};
};

} // namespace irc
