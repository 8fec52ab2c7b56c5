#pragma once
#include <QString>

namespace wall {

// A pane holds at most this many characters after each addition.
inline constexpr int kPaneLimit = 2048;

// Cuts a pane's text to its last kPaneLimit characters, then drops the
// partial line at the top (everything up to the first CR LF that remains).
// A last line too long for the pane keeps its tail instead: the pane shows
// the end of that line, cut, never nothing. The cut never splits a
// surrogate pair.
QString TrimPaneText(const QString& s);

// A line as the history ring keeps it: its first kHistoryLineLimit
// characters, then kCutMark, so that a flood of huge lines costs a bounded
// amount of memory. The relay's payload is not touched by this.
inline constexpr int kHistoryLineLimit = 4096;
inline constexpr char16_t kCutMark[] = u" …(省略)";
QString HistoryLine(const QString& line);

} // namespace wall
