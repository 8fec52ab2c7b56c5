#pragma once
// The program as a whole: start-up in its fixed order, shutdown, and the
// program-wide state (program folder, tray-exit flag, settings, members).

#include "DataFolder.h"
#include "MemberList.h"
#include "NamedMarker.h"
#include "Settings.h"

#include "Automation.h"
#include "Clock.h"
#include "ZevaRelay.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace host {
class ClientWatcher;
class KavoriObj;
} // namespace host
namespace wall {
class KabeForm;
}

namespace app {

class ShowService;
class VAzivPresence;

// What tests replace; the program itself uses the defaults.
struct ProgramHooks {
    QString programDir;                 // empty: the folder of the executable
    host::AutomationFactory automation; // empty: the session bus
    const base::Clock* clock = nullptr; // null: the system clock
    std::function<void(const QString& step)> trace;
    // The one error box of a failed start (title, text); default: a
    // message box on a real display, and always a line on stderr.
    std::function<void(const QString& title, const QString& text)> errorBox;
    // Lets a test replace the relay's message box and dialog.
    std::function<void(relay::RelayHooks&)> relayHooks;
    // Whether the running copy answers a second start on the session bus.
    bool showService = true;
    // Ends the process after shutdown; default: leave the event loop.
    std::function<void(int code)> exit;
};

class Program {
public:
    enum class Start { Running, SecondInstance, HostUnavailable };
    // The steps of start-up in their fixed order, and the shutdown; each is
    // reported to the trace hook once it is done.
    enum class Step {
        Marker,    // the presence marker made, or another copy found
        Form,      // the window object, not yet loaded
        AppDir,    // the program folder resolved
        Reset,     // the relay's and the wall's shared state fresh
        Tray,      // the window loaded hidden, the tray icon registered
        Members,   // member.txt read
        StartInit, // about to attach to the IRC client
        Host,      // attached, the six events switched on
        Settings,  // tolvane.ini read
        Font,      // the wall's font and colours applied
        Channels,  // the channel list filled
        Place,     // the version shown, the window placed
        Shown,     // the timer running, the window shown
        ShutDown,
    };

    explicit Program(ProgramHooks hooks = {});
    ~Program();

    // The Marker step alone: true when another copy runs. Needs no display, so
    // a second start ends before the windowing system is touched. A marker
    // that cannot be made at all is no other copy: the program then runs
    // without the guard and says so on stderr.
    bool AnotherInstanceRuns();
    Start StartUp();
    // Saves the settings, removes the tray icon, releases the marker and
    // ends the event loop; from then on no handler of the program runs.
    void ShutDown();
    // Ends the program as closing its window does (a signal, the session's
    // end).
    void End();
    // Saves the settings as the shutdown would, and goes on running (the
    // session manager asks this before it may end the program).
    void SaveNow();
    // Destroys the window, the relay and the host object while the
    // application object still exists; the marker stays held until the end.
    void Dispose();

    // A second start's request: shows the window, from the tray too, and
    // raises it. token: the second start's xdg-activation token, if any.
    void ShowWindow(const QString& activationToken);

    const QString& AppDir() const { return m_data.programDir; }
    // Where tolvane.ini and member.txt are (DataFolder.h).
    const DataFolder& dataFolder() const { return m_data; }
    qint16 ExitFromTray() const { return m_exitFromTray; }
    const Settings& settings() const { return m_settings; }
    const MemberList& members() const { return m_members; }
    wall::KabeForm* form() const { return m_form.get(); }
    host::KavoriObj* cobj() const { return m_cobj.get(); }
    relay::ZevaRelay* zevaRelay() const { return m_relay.get(); }

    QString iniPath() const { return m_data.iniPath(); }
    QString memberPath() const { return m_data.memberPath(); }
    QString libraryPath() const { return m_data.libraryPath(); }

private:
    void step(Step done);
    void reportHostFailure(const QString& detail);
    // Creates the client's object, shows the client and switches its six
    // events on. Throws HostError.
    void attachToClient();
    void clientGone();
    void clientBack();
    void saveSettings();
    // A file of the program folder that failed the ownership check: one line
    // on stderr at once, and a notice on the lower pane once the wall is
    // there.
    enum class Refused { Library, Members, SettingsRead, SettingsSave };
    void reportRefusal(Refused what, const base::Refusal& why);
    void showPendingNotices();
    void EditDestIpDialog();
    // VAziv came or went (its marker): the hint while it is missing, and the
    // remembered relay choice once it is there.
    void vazivChanged(bool running);
    void rememberRelay(const std::optional<relay::RememberedChoice>& choice);

    ProgramHooks m_hooks;
    marker::Holder m_presence;
    bool m_secondInstance = false;
    bool m_markerChecked = false;

    DataFolder m_data;
    qint16 m_exitFromTray = 0;
    Settings m_settings;
    MemberList m_members;
    std::unique_ptr<relay::ZevaRelay> m_relay;
    std::unique_ptr<wall::KabeForm> m_form;
    std::unique_ptr<host::KavoriObj> m_cobj;
    std::unique_ptr<host::ClientWatcher> m_watcher;
    bool m_clientAttached = false;
    bool m_shutDown = false;
    QStringList m_pendingNotices;
    std::unique_ptr<ShowService> m_showService;
    std::unique_ptr<VAzivPresence> m_vaziv;
};

} // namespace app
