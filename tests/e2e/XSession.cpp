#include "XSession.h"

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QThread>

namespace tolvane::test {
namespace {

template <typename F>
bool waitFor(F&& condition, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (condition())
            return true;
        QThread::msleep(50);
    }
    return condition();
}

void stopProcess(QProcess& p) {
    if (p.state() == QProcess::NotRunning)
        return;
    p.terminate();
    if (!p.waitForFinished(3000)) {
        p.kill();
        p.waitForFinished(3000);
    }
}

} // namespace

XSession::~XSession() {
    stopProcess(m_trayer);
    stopProcess(m_xvfb);
}

bool XSession::start() {
    // Xvfb picks a free display and writes its number to the given fd.
    m_xvfb.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    if (!m_xvfb.waitForStarted(5000)) {
        m_error = "Xvfb did not start: " + m_xvfb.errorString();
        return false;
    }
    if (!waitFor([&] { return m_xvfb.canReadLine() || (m_xvfb.waitForReadyRead(100) && m_xvfb.canReadLine()); },
                 10000)) {
        m_error = "Xvfb gave no display number: " + QString::fromUtf8(m_xvfb.readAllStandardError());
        return false;
    }
    m_display = ":" + QString::fromUtf8(m_xvfb.readLine()).trimmed();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", m_display);
    m_trayer.setProcessEnvironment(env);
    m_trayer.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                              "--SetDockType", "true", "--expand", "false"});
    if (!m_trayer.waitForStarted(5000)) {
        m_error = "trayer did not start: " + m_trayer.errorString();
        return false;
    }
    if (!waitFor([&] { return !run("xdotool", {"search", "--classname", "panel"}).isEmpty(); }, 10000)) {
        m_error = "trayer shows no panel";
        return false;
    }
    return true;
}

QString XSession::run(const QString& program, const QStringList& args, int timeoutMs) const {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", m_display);
    p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForFinished(timeoutMs) || p.exitStatus() != QProcess::NormalExit) {
        p.kill();
        p.waitForFinished(1000);
        return QString();
    }
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

qulonglong XSession::findWindow(const QString& nameRegex, bool onlyVisible) const {
    QStringList args{"search"};
    if (onlyVisible)
        args << "--onlyvisible";
    args << "--name" << nameRegex;
    const QString out = run("xdotool", args);
    return out.isEmpty() ? 0 : out.split('\n').first().toULongLong();
}

qulonglong XSession::otherWindow(const QString& nameRegex, qulonglong notThis) const {
    const QString out = run("xdotool", {"search", "--onlyvisible", "--name", nameRegex});
    for (const QString& line : out.split('\n', Qt::SkipEmptyParts)) {
        if (line.toULongLong() != notThis)
            return line.toULongLong();
    }
    return 0;
}

bool XSession::isViewable(qulonglong window) const {
    return run("xwininfo", {"-id", QString::number(window)}).contains("Map State: IsViewable");
}

bool XSession::trayIconCentre(int& x, int& y) const {
    const QString panel = run("xdotool", {"search", "--classname", "panel"}).split('\n').first();
    const QString geo = run("xdotool", {"getwindowgeometry", "--shell", panel});
    const auto num = [&](const char* key) {
        const auto m = QRegularExpression(QString("%1=(-?\\d+)").arg(key)).match(geo);
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    };
    const int px = num("X"), py = num("Y"), w = num("WIDTH"), h = num("HEIGHT");
    if (px < 0 || w <= 0)
        return false;
    x = px + w / 2;
    y = py + h / 2;
    return true;
}

} // namespace tolvane::test
