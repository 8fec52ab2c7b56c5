#pragma once
#include <QString>
#include <QStringList>

namespace wall {

// The line edits of a pane that wait for the next turn of the event loop.
// Laying out a line costs far more than the rest of an event, and in a burst
// most lines are dropped again before anyone could see them; so a view
// gathers the edits here and applies the result once.
class PaneBacklog {
public:
    // One event's edit: droppedLines whole lines off the top of the pane,
    // then line appended. shownLines is what the widget holds now; it does
    // not change while edits wait.
    void add(const QString& line, int droppedLines, int shownLines);

    bool empty() const { return !m_active; }
    // A line the widget cannot follow line by line (a line break inside it,
    // or more lines dropped than were shown and waiting): set the text whole.
    bool wholeText() const { return m_wholeText; }
    // Otherwise: drop this many lines off the widget's top, then append these.
    int dropped() const { return m_dropped; }
    const QStringList& lines() const { return m_lines; }

private:
    bool m_active = false;
    bool m_wholeText = false;
    int m_dropped = 0;
    QStringList m_lines;
};

} // namespace wall
