#pragma once
// Text on the wire: the character set of a server setting (the conversions
// are base's; what is IRC's own is the Latin-1 reading of a line that is not
// UTF-8 and the ASCII end of every line), and the split of a long text into
// pieces that each fit a line.

#include "IrcLine.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace irc {

class Codec {
public:
    explicit Codec(const QString& name = QStringLiteral("UTF-8"));
    // False for a character set this system cannot convert.
    bool isValid() const { return m_valid; }
    QString name() const { return m_name; }
    bool isUtf8() const { return m_utf8; }

    // One line's bytes. A line always ends in ASCII, so a stateful set such
    // as ISO-2022-JP gets its closing ESC ( B when the encoder left it out.
    QByteArray encode(const QString& text) const;
    // A line in UTF-8 that is not valid UTF-8 is read as Latin-1, as most
    // clients do, so a stray legacy line still shows.
    QString decode(QByteArrayView bytes) const;
    // The text with every character the set cannot hold replaced by '?'
    // (never the set's control byte 0x1A).
    QString representable(const QString& text) const;

    static bool isKnown(const QString& name) { return Codec(name).isValid(); }

private:
    QString m_name;
    QByteArray m_nameBytes;
    bool m_valid = false;
    bool m_utf8 = false;
};

// Cuts text into pieces whose encoding takes at most maxBytes each, only
// between characters (never inside a UTF-16 surrogate pair or a multi-byte
// sequence), and never so that a piece but the last ends in a space (servers
// strip those). Joined, the pieces give the text back. Empty text: no piece.
QStringList splitToFit(const QString& text, int maxBytes, const Codec& codec);

} // namespace irc
