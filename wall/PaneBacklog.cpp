/*
 * Folds one event's edit into the waiting batch, counting lines dropped off the widget's top and
 * taking any excess from the waiting lines; a line holding a break, or more drops than lines
 * exist, switches to setting the whole text.
 */
#include "PaneBacklog.h"

namespace wall {

void PaneBacklog::add(const QString& line, int droppedLines, int shownLines) {
    m_active = true;
    if (line.contains(QLatin1Char('\n')) || line.contains(QLatin1Char('\r')))
        m_wholeText = true;
    if (m_wholeText) {
        m_lines.clear();
        return;
    }
    // Lines dropped beyond what the widget holds come off the waiting ones.
    m_dropped += droppedLines;
    // For example, with 3 shown lines and m_dropped reaching 5, the first 2 waiting lines are
    // erased and m_dropped becomes 3; with only 1 waiting line, the whole text is set instead.
    if (m_dropped > shownLines) {
        const qsizetype fromWaiting = m_dropped - shownLines;
        if (fromWaiting > m_lines.size()) {
            m_wholeText = true;
            m_lines.clear();
            return;
        }
        m_lines.erase(m_lines.begin(), m_lines.begin() + fromWaiting);
        m_dropped = shownLines;
    }
    m_lines.append(line);
}

} // namespace wall
