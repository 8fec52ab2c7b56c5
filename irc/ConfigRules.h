#pragma once
// The rules a value of the settings file must keep, shared by the file's
// reader and the help text that states them.

#include "ServerConfig.h"

namespace irc {

// C0, DEL and C1: a server refuses them in names, or they garble what others see.
bool hasControl(QStringView s);
// Characters, not UTF-16 units.
qsizetype characters(QStringView s);

} // namespace irc
