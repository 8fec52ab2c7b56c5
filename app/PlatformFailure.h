#pragma once
// What tolvane says when Qt cannot open a platform (a display) for it: one
// line naming the cause and the cure, read from Qt's own words.

#include <QString>
#include <QStringList>

namespace app {

// Qt's warning for a platform plugin it cannot find, such as the Wayland
// one when qt6-wayland is not installed: the plugin's name, or empty text
// for any other warning.
QString MissingPlatformPlugin(const QString& qtWords);

// The line for a start that Qt gave up: qtWords are Qt's messages while it
// tried, in order; display and waylandDisplay the variables DISPLAY and
// WAYLAND_DISPLAY (empty when not set).
QString PlatformFailureLine(const QStringList& qtWords, const QString& display, const QString& waylandDisplay);

// The line that stands for Qt's warning when Qt went on without the Wayland
// plugin (under XWayland); empty for any other warning.
QString PlatformFallbackLine(const QString& qtWords);

} // namespace app
