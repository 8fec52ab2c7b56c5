#pragma once
// Applying the settings to the window and reading them back for saving.
// Each property is set on its own: a text that does not convert leaves that
// one property as it was.

#include "Settings.h"

#include <QColor>
#include <QtGlobal>

#include <optional>

class QPlainTextEdit;
class QWidget;

namespace app {

constexpr int kTwipsPerPixel = 15;

// A colour 0x00BBGGRR; nothing for values outside 0..0xFFFFFF (such as the
// negative system colour codes).
std::optional<QColor> ColorFromBgr(qint64 bgr);
qint64 BgrFromColor(const QColor& color);

// Face, size, bold, italic and underline on text1's font; then strikeout;
// then text and background colour on its palette.
void ApplyFontSettings(QPlainTextEdit& text1, const FontTexts& font);

// Top, left, width and height, in that order, from twips (15 per pixel):
// top and left place the frame, width and height give the outer size. While
// the window has no frame yet, the size goes to the inside until the window
// manager frames the window; then the inside shrinks by the frame, so that
// an unchanged window saves what it was placed with. A text that does not
// convert as a whole, or a size that cannot be set, leaves that property as
// it was.
void PlaceWindow(QWidget& window, const Settings& settings);

// What the windowing system tells a client of its window. X11 reports where
// the window is; a Wayland client can neither know nor set its position.
enum class WindowPlatform { ReportsPosition, SizeOnly };
WindowPlatform CurrentWindowPlatform();

// The window's size is the user's own: not maximised, fullscreen or tiled by
// the compositor.
bool HasOwnSize(const QWidget& window);

// Keeps the window's last own outer size, for a save while it is maximised
// or tiled. PlaceWindow installs it; without it only the current size counts.
void TrackOwnSize(QWidget& window);

FontValues CurrentFontValues(const QPlainTextEdit& text1);
// The frame position and outer size. With SizeOnly the position is unknown,
// and the size is the last own size of the run (the current one while the
// window has its own size), unknown when there was none.
GeometryTwips CurrentGeometryTwips(const QWidget& window, WindowPlatform platform = CurrentWindowPlatform());

// The default face of the file (a Windows font name, kept as it is in the
// file) drawn with a fixed-width CJK face found here.
void InstallFontSubstitutions();

} // namespace app
