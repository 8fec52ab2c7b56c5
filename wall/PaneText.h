#pragma once
#include <QString>

namespace wall {

// A pane holds at most this many characters after each addition.
inline constexpr int kPaneLimit = 2048;

// Cuts a pane's text to its last kPaneLimit characters, then drops the
// partial line at the top (everything up to the first CR LF that remains).
QString TrimPaneText(const QString& s);

} // namespace wall
