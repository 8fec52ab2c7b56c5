#pragma once
// Helpers of the rules a value of the settings file must keep, for the
// settings table and the checks of a setting made at run time.

#include "ServerConfig.h"

namespace irc {

// C0, DEL and C1: a server refuses them in names, or they garble what others see.
bool hasControl(QStringView s);
// Characters, not UTF-16 units.
qsizetype characters(QStringView s);

} // namespace irc
