/*
 * Checks the two messages built from Qt's platform-plugin warnings. PlatformFailureLine takes the
 * warnings collected before Qt gave up, plus the X and Wayland display names, and returns one line
 * naming the cause and a remedy. PlatformFallbackLine takes a single warning and returns either a
 * notice that startup goes on under XWayland or an empty string. Each row of the table lists
 * warnings in the order Qt prints them and compares the whole resulting line.
 */
#include "PlatformFailure.h"

#include "QtPrinters.h"

#include <gtest/gtest.h>

namespace {

// Qt 6.4's own words, as it gives up or goes on.
const QString kNoWayland = QStringLiteral("Could not find the Qt platform plugin \"wayland\" in \"\"");
const QString kNoXcb = QStringLiteral("Could not find the Qt platform plugin \"xcb\" in \"\"");
const QString kGaveUp = QStringLiteral("This application failed to start because no Qt platform plugin could be "
                                       "initialized. Reinstalling the application may fix this problem.\n");
const QString kNoWlDisplay = QStringLiteral("Failed to create wl_display (No such file or directory)");
const QString kWaylandFound =
    QStringLiteral("Could not load the Qt platform plugin \"wayland\" in \"\" even though it was found.");
const QString kNoXDisplay = QStringLiteral("could not connect to display :987");
const QString kXcbFound =
    QStringLiteral("Could not load the Qt platform plugin \"xcb\" in \"\" even though it was found.");

// A missing wayland plugin decides the line even when failed X attempts follow it, as in the
// second row. The Wayland display name is quoted only when one is given: with an empty name, the
// sixth row leaves the quotes out. With no recognised warning, the X display name alone is shown,
// or nothing.
TEST(PlatformFailureTest, OneLineNamesTheCauseAndTheCure) {
    // clang-format off
    const struct {
        const char* name;
        // Warnings in the order Qt emits them; every row ends with kGaveUp, the message Qt prints
        // as it stops.
        QStringList words;
        // Display names are passed as given, and an empty string means none is set.
        const char* display;
        const char* waylandDisplay;
        QString line;
    } cases[] = {
        {"NoWaylandPlugin", {kNoWayland, kGaveUp}, "", "wayland-0",
         "tolvane: cannot start on Wayland: Qt's platform plugin \"wayland\" is not installed; install the package "
         "qt6-wayland, or run tolvane under XWayland with QT_QPA_PLATFORM=xcb."},
        {"NoWaylandPluginThenNoXDisplay", {kNoWayland, kNoXDisplay, kXcbFound, kGaveUp}, ":987", "wayland-0",
         "tolvane: cannot start on Wayland: Qt's platform plugin \"wayland\" is not installed; install the package "
         "qt6-wayland, or run tolvane under XWayland with QT_QPA_PLATFORM=xcb."},
        {"NoX11Plugin", {kNoXcb, kGaveUp}, ":0", "",
         "tolvane: cannot start: Qt's platform plugin \"xcb\" is not installed; choose another with QT_QPA_PLATFORM "
         "(xcb for X11, wayland for Wayland)."},
        {"WaylandDisplayGone", {kNoWlDisplay, kWaylandFound, kGaveUp}, "", "wayland-9",
         "tolvane: cannot connect to the Wayland display \"wayland-9\"; start it in a Wayland session, or under X11 "
         "with QT_QPA_PLATFORM=xcb."},
        // Either sign alone names the Wayland display.
        {"OnlyTheWlDisplayLine", {kNoWlDisplay, kGaveUp}, "", "wayland-9",
         "tolvane: cannot connect to the Wayland display \"wayland-9\"; start it in a Wayland session, or under X11 "
         "with QT_QPA_PLATFORM=xcb."},
        {"OnlyTheWaylandPluginLine", {kWaylandFound, kGaveUp}, "", "",
         "tolvane: cannot connect to the Wayland display; start it in a Wayland session, or under X11 "
         "with QT_QPA_PLATFORM=xcb."},
        {"XDisplayGone", {kNoXDisplay, kXcbFound, kGaveUp}, ":987", "", "tolvane: cannot open the display :987."},
        {"NothingSaid", {kGaveUp}, "", "", "tolvane: cannot open the display."},
    };
    // clang-format on
    for (const auto& c : cases)
        EXPECT_EQ(app::PlatformFailureLine(c.words, c.display, c.waylandDisplay), c.line) << c.name;
}

// Only the warning about a missing wayland plugin yields a notice. The missing xcb plugin, the
// wl_display failure and unrelated text all give an empty string.
TEST(PlatformFailureTest, OnlyAMissingWaylandPluginStandsForAFallback) {
    EXPECT_EQ(app::PlatformFallbackLine(kNoWayland),
              "tolvane: Qt's platform plugin for Wayland is not installed (package qt6-wayland); running under "
              "XWayland.");
    for (const QString& other : {kNoXcb, kNoWlDisplay, kWaylandFound, QStringLiteral("some other warning")})
        EXPECT_TRUE(app::PlatformFallbackLine(other).isEmpty()) << other.toStdString();
}

} // namespace
