// A leak of our own, planted on purpose: the sanitizer run must report it.
// If it is not reported, the leak check lets real leaks of ours through
// (suppressions too broad, or a stack cut short). A leak made inside a Qt
// event-loop callback is still hidden today: its stack passes through
// libQt6, which the suppressions name.

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstring>

namespace {

// Kept out of line so the report names it.
[[gnu::noinline]] char* plantedLeakDirect() {
    char* p = new char[96];
    std::memset(p, 'd', 96);
    return p;
}

volatile char* g_sink; // stops the compiler from dropping the allocation

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    g_sink = plantedLeakDirect();
    g_sink = nullptr;
    QTimer::singleShot(0, &app, &QCoreApplication::quit);
    app.exec();
    std::puts("planted a leak");
    return 0;
}
