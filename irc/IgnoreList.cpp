/*
 * Holds ignore masks as written. A mask without '!', '@', '*' or '?' is matched as a plain nick
 * with the server's same(). Other masks are folded, cached in m_folded, and glob-matched against
 * the folded nick!user@host. set clears the cache, and matches rebuilds it when the list or case
 * mapping changes.
 */
#include "IgnoreList.h"

#include "Glob.h"

namespace irc {
namespace {

bool isNickMask(const QString& mask) {
    return !mask.contains(QLatin1Char('!')) && !mask.contains(QLatin1Char('@')) && !mask.contains(QLatin1Char('*')) &&
           !mask.contains(QLatin1Char('?'));
}

} // namespace

bool globMatch(QStringView pattern, QStringView text) {
    return base::GlobMatch(pattern, text, base::Wildcards::StarAndQuestion);
}

void IgnoreList::set(const QString& mask, bool on) {
    // A mask equal under same() replaces any earlier one, so the list never holds case duplicates.
    m_masks.removeIf([&](const QString& m) { return m_support.same(m, mask); });
    if (on && !mask.isEmpty())
        m_masks << mask;
    m_foldedFor.reset();
}

bool IgnoreList::matches(const Prefix& who) const {
    if (m_masks.isEmpty() || who.nick.isEmpty())
        return false;
    // Masks are folded once per change of the list or of the server's case
    // mapping, not for every line.
    const ServerSupport::Folding mapping = m_support.folding();
    if (m_foldedFor != mapping) {
        m_folded.clear();
        for (const QString& mask : m_masks)
            m_folded << (isNickMask(mask) ? QString() : m_support.fold(mask));
        m_foldedFor = mapping;
    }
    QString full;
    for (qsizetype i = 0; i < m_masks.size(); ++i) {
        // A null folded entry marks a plain nick mask.
        if (m_folded.at(i).isNull()) {
            if (m_support.same(m_masks.at(i), who.nick))
                return true;
            continue;
        }
        // The folded full prefix is built only once, and only when a glob mask is reached.
        if (full.isEmpty())
            full = m_support.fold(who.nick + QLatin1Char('!') + who.user + QLatin1Char('@') + who.host);
        if (globMatch(m_folded.at(i), full))
            return true;
    }
    return false;
}

} // namespace irc
