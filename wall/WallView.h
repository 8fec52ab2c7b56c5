#pragma once
#include "RelayPort.h"

#include <QString>

namespace wall {

enum class Pane { Text1, Text2 };

// What the wall logic needs of the window: the two panes, Text1's tooltip and
// the channel drop-down. The window implements it with widgets; tests with a
// recording fake.
class WallView {
public:
    virtual ~WallView() = default;
    // Replaces a pane's whole text; with moveCaret the caret goes to the end
    // so the newest line is in view.
    virtual void setPaneText(Pane pane, const QString& text, bool moveCaret) = 0;
    // The cheap form of setPaneText for one added line: drops droppedLines
    // whole lines from the top and appends line as the last one. text is the
    // pane's whole new text and lines its number of lines, for a view that
    // cannot follow (it then shows text as setPaneText would).
    virtual void appendPaneLine(Pane pane, const QString& line, int droppedLines, const QString& text, int lines,
                                bool moveCaret) = 0;
    // Places Text1's caret at its start or end without changing its text.
    virtual void setText1Caret(bool atEnd) = 0;
    virtual void setText1ToolTip(const QString& tip) = 0;
    virtual void clearChannelItems() = 0;
    virtual void addChannelItem(const QString& text) = 0;
    // Selecting from code raises the same selection event as the user's
    // choice: the view calls WallCore::CboChannel_Click when it changes.
    virtual void selectChannelIndex(int index) = 0;
    virtual int selectedChannelIndex() const = 0; // -1: none
};

using relay::RelayPort;

} // namespace wall
