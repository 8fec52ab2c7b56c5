// The main() of a test, chosen by tolvane_add_test(... MAIN core|gui|bus|gui_bus):
// a QCoreApplication or, for widgets, a QApplication; with bus, a private
// session bus started before anything touches D-Bus (the connection is
// cached). Test environments register themselves through
// testing::AddGlobalTestEnvironment from a static initializer.

#if TOLVANE_TEST_MAIN_GUI
#include <QApplication>
#else
#include <QCoreApplication>
#endif

#if TOLVANE_TEST_MAIN_BUS
#include "PrivateBus.h"
#endif

#include <gtest/gtest.h>

int main(int argc, char** argv) {
#if TOLVANE_TEST_MAIN_BUS
    tolvane::test::ensurePrivateBus();
#endif
#if TOLVANE_TEST_MAIN_GUI
    QApplication app(argc, argv);
    // As the program: a window closed by a test must not end the event loop
    // a later wait runs in.
    QApplication::setQuitOnLastWindowClosed(false);
#else
    QCoreApplication app(argc, argv);
#endif
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
