// Leaks of our own, planted on purpose: the sanitizer run must report each
// by name. If one is not reported, the leak check lets real leaks of ours
// through (suppressions too broad, or a stack cut short). One is made
// straight from main, one inside a callback of Qt's event loop, whose stack
// passes through Qt and GLib: a suppression naming either would hide it.

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstring>

namespace {

volatile char* g_sink; // stops the compiler from dropping the allocations

// Kept out of line so the report names them.
[[gnu::noinline]] char* plantedLeakDirect() {
    char* p = new char[96];
    std::memset(p, 'd', 96);
    return p;
}

[[gnu::noinline]] char* plantedLeakInCallback() {
    char* p = new char[112];
    std::memset(p, 'c', 112);
    return p;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    g_sink = plantedLeakDirect();
    g_sink = nullptr;
    QTimer::singleShot(0, &app, [&app] {
        g_sink = plantedLeakInCallback();
        g_sink = nullptr;
        app.quit();
    });
    app.exec();
    std::puts("planted two leaks");
    return 0;
}
