#pragma once
// A second start asks the running copy to show its window, over the session
// bus: the running copy owns the name org.tolvane.Tolvane and answers Show on
// /org/tolvane/Tolvane. A session bus is the user's own; a caller of another
// uid (a bus opened to others) is refused all the same.

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QObject>
#include <QString>

#include <functional>

namespace app {

inline constexpr char kShowService[] = "org.tolvane.Tolvane";
inline constexpr char kShowPath[] = "/org/tolvane/Tolvane";
inline constexpr char kShowInterface[] = "org.tolvane.Tolvane";

// The running copy's side. show gets the caller's activation token as
// AcceptActivationToken leaves it (empty when none or refused).
class ShowService : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.tolvane.Tolvane")
public:
    explicit ShowService(std::function<void(const QString& token)> show, QObject* parent = nullptr);
    ~ShowService() override;

    // Takes the name and offers the object; false (and *why) when the bus is
    // not there or the name is taken.
    bool publish(const QDBusConnection& bus, QString* why = nullptr);

public slots:
    Q_SCRIPTABLE void Show(const QString& activationToken);

private:
    std::function<void(const QString&)> m_show;
    QDBusConnection m_bus{QString()};
    bool m_published = false;
};

// An xdg-activation token as a peer sends it, as it may be used: printable
// ASCII without blanks, at most 256 bytes; anything else gives empty text.
QString AcceptActivationToken(const QString& token);

// The Show call as the second start makes it.
QDBusMessage ShowCall(const QString& activationToken);

// The second start's side: asks the copy that owns the name to show its
// window; true once it answered, false when no copy answered within
// timeoutMs (or there is no session bus).
bool AskRunningCopyToShow(const QDBusConnection& bus, const QString& activationToken, int timeoutMs);

} // namespace app
