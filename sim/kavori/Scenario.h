#pragma once
// Timed events for the demo, read from a scenario file (format: see
// scenarioHelp()).

#include <QList>
#include <QObject>
#include <QString>

#include <functional>

namespace kavorisim {

class KavoriSim;

struct ScenarioStep {
    int line = 0;
    int delayMs = 0;
    QString text;
    // When 1..6: wait until the client has switched that event on.
    int waitForSwitch = 0;
    // Returns false when the scenario asks the stand-in to end.
    std::function<bool(KavoriSim&)> action;
};

// Parses the whole file up front so a mistake is reported before the
// stand-in serves. Returns the error ("line N: ...") or an empty string.
QString parseScenario(const QString& text, QList<ScenarioStep>& steps);

QString scenarioHelp();

// Runs the steps one after the other, each after its delay.
class ScenarioRunner : public QObject {
    Q_OBJECT
public:
    ScenarioRunner(KavoriSim& sim, QList<ScenarioStep> steps, QObject* parent = nullptr);
    void start();

signals:
    void exitRequested();

private:
    void scheduleNext();
    void runCurrent();

    KavoriSim& m_sim;
    QList<ScenarioStep> m_steps;
    int m_next = 0;
};

} // namespace kavorisim
