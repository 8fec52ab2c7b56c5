#pragma once
// Small platform operations of start-up and the window: the presence marker,
// the VAziv test, the program folder and the file test.

#include "Constants.h"

#include <QString>

namespace marker {
class Holder;
}

namespace app {

using tolvane::kPresenceMarker;
using tolvane::kVAzivMarker;

// True when another process already holds the presence marker (this run then
// holds nothing); false when this call took it into holder, and false too
// when no marker can be made here at all: that is no other copy, so the
// program runs without its single-instance guard and *guardOff says why.
bool CreatePresenceMarker(marker::Holder& holder, QString* guardOff = nullptr);
void ReleasePresenceMarker(marker::Holder& holder);

// True while VAziv runs: it holds its marker.
bool IsVAzivRunning();

// The folder in resolved form (links followed, no trailing "/"); empty text
// when it does not exist.
QString ResolveLongPath(const QString& dir);

// A plain file is there. One trailing "/" is ignored; a hidden file (its name
// starts with ".") and anything that is not a regular file count as absent.
bool FileExists(const QString& path);

} // namespace app
