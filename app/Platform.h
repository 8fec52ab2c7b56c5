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

// Tries to take the presence marker into holder and answers whether ANOTHER
// copy runs, not whether the marker was made: true means it was NOT made,
// another process holds it (this run holds nothing). False when this call
// took it, and false too when no marker can be made here at all: that is no
// other copy, so the program runs without its single-instance guard and
// *guardOff says why. The name and this sense are kept on purpose: callers
// rely on true meaning "another copy runs".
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
