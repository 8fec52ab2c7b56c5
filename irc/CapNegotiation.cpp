/*
 * Drives IRCv3 capability negotiation. receive parses each CAP reply, records offered capabilities
 * with their values and tracks enabled ones. It picks the wanted capabilities still to request and
 * reports through a Step: lines to send, whether the first LS ended, whether an STS upgrade is
 * due, and whether negotiation finished. reset starts a fresh round. m_pending counts REQ lines
 * not yet answered by ACK or NAK.
 */
#include "CapNegotiation.h"

namespace irc {
namespace {
// Caps the offered map, so entries beyond 256 from LS or NEW are ignored.
constexpr int MaxCapsOffered = 256;
} // namespace

// The order of this list sets the order in which capabilities are requested.
QStringList CapNegotiation::wanted() {
    return {QStringLiteral("batch"),
            QStringLiteral("cap-notify"),
            QStringLiteral("chghost"),
            QStringLiteral("echo-message"),
            QStringLiteral("multi-prefix"),
            QStringLiteral("sasl"),
            QStringLiteral("server-time"),
            QStringLiteral("userhost-in-names"),
            QStringLiteral("znc.in/self-message"),
            QStringLiteral("znc.in/server-time-iso")};
}

void CapNegotiation::reset() {
    m_negotiating = true;
    m_lsSeen = false;
    m_offered.clear();
    m_enabled.clear();
    m_pending = 0;
}

QList<OutLine> CapNegotiation::requests(const QStringList& caps) {
    // A proxy refuses a whole request that names one capability it does not
    // know, so only offered ones are asked for, in lines that fit.
    QList<OutLine> out;
    QString line;
    for (const QString& cap : caps) {
        // Starts a new line once adding the next name would exceed 400 characters. For example, a
        // 390-character line followed by a 15-character name is flushed first; a single name
        // longer than 400 still goes alone on its line.
        if (!line.isEmpty() && line.size() + cap.size() > 400) {
            out << OutLine{QStringLiteral("CAP"), {QStringLiteral("REQ")}, line};
            line.clear();
        }
        line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + cap;
    }
    if (!line.isEmpty())
        out << OutLine{QStringLiteral("CAP"), {QStringLiteral("REQ")}, line};
    // Each REQ line expects one ACK or NAK, so the counter grows by the number of lines.
    m_pending += int(out.size());
    return out;
}

CapNegotiation::Step CapNegotiation::receive(const IrcMessage& m, bool tls, bool sasl) {
    Step step;
    // param(0) is the target (for example "*"), so the subcommand is at index 1.
    const QString sub = m.param(1).toUpper();
    // "CAP * LS * :a b" goes on in another line; the last has no "*".
    const bool more = m.params.size() >= 4 && m.param(2) == QLatin1String("*");
    const QStringList caps = m.last().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (sub == QLatin1String("LS") || sub == QLatin1String("NEW")) {
        for (const QString& cap : caps) {
            if (m_offered.size() >= MaxCapsOffered)
                break;
            const qsizetype eq = cap.indexOf(QLatin1Char('='));
            // "key=value" is split at the first '='. For example, "sts=port=6697,duration=300" is
            // stored as key "sts" with value "port=6697,duration=300".
            m_offered.insert(eq < 0 ? cap : cap.left(eq), eq < 0 ? QString() : cap.mid(eq + 1));
        }
        if (more)
            return step;
        // lsDone is set only at the end of the first complete LS; a later LS does not report it
        // again.
        const bool firstLs = sub == QLatin1String("LS") && !m_lsSeen;
        if (sub == QLatin1String("LS")) {
            m_lsSeen = true;
            step.lsDone = firstLs;
        }
        // A transport-security policy: a plain connection moves to TLS; a
        // TLS connection keeps the policy for its duration.
        if (m_offered.contains(QStringLiteral("sts"))) {
            StsAdvice advice;
            for (const QString& kv : m_offered.value(QStringLiteral("sts")).split(QLatin1Char(','))) {
                if (kv.startsWith(QLatin1String("port=")))
                    advice.port = kv.mid(5).toInt();
                else if (kv.startsWith(QLatin1String("duration=")))
                    advice.durationS = kv.mid(9).toLongLong();
            }
            // On a plain connection with a usable port, this returns at once without requesting
            // anything, since the caller upgrades to TLS. A port that fails to parse becomes 0 and
            // causes no upgrade.
            if (!tls && advice.port > 0 && advice.port <= 65535) {
                step.sts = advice;
                step.upgrade = true;
                return step;
            }
            // On TLS the port is dropped and only the duration is kept.
            if (tls && advice.durationS >= 0)
                step.sts = StsAdvice{0, advice.durationS};
        }
        QStringList want;
        for (const QString& cap : wanted()) {
            if (!m_offered.contains(cap) || m_enabled.contains(cap))
                continue;
            // sasl is requested only during the initial LS, while negotiating, and when the caller
            // asked for it.
            if (cap == QLatin1String("sasl") && (sub == QLatin1String("NEW") || !m_negotiating || !sasl))
                continue;
            // One time tag is enough.
            if (cap == QLatin1String("znc.in/server-time-iso") && m_offered.contains(QStringLiteral("server-time")))
                continue;
            want << cap;
        }
        // When nothing is left to request, only an LS finishes negotiation; a NEW with nothing
        // wanted changes nothing.
        if (!want.isEmpty())
            step.send = requests(want);
        else if (sub == QLatin1String("LS"))
            step.finished = true;
        return step;
    }
    if (sub == QLatin1String("ACK") || sub == QLatin1String("NAK")) {
        if (sub == QLatin1String("ACK")) {
            for (const QString& cap : caps) {
                if (cap.startsWith(QLatin1Char('-')))
                    m_enabled.remove(cap.mid(1));
                else
                    m_enabled.insert(cap);
            }
        }
        // Only the final line of a multi-line reply counts against m_pending, and finished is set
        // when it reaches zero. A NAK leaves the enabled set unchanged.
        if (!more && m_pending > 0 && --m_pending == 0)
            step.finished = true;
        return step;
    }
    // Removing a capability from both sets lets a later NEW offer it again and have it requested
    // anew.
    if (sub == QLatin1String("DEL")) {
        for (const QString& cap : caps) {
            m_enabled.remove(cap);
            m_offered.remove(cap);
        }
    }
    return step;
}

} // namespace irc
