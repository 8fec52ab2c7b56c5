#include "Program.h"

#include "Platform.h"
#include "SettingsApply.h"
#include "ShowRequest.h"
#include "VAzivPresence.h"

#include "KabeForm.h"
#include "PellumLibrary.h"
#include "RelayDialogs.h"
#include "RelayMessages.h"
#include "TrustedFiles.h"
#include "ZevaRelay.h"
#include "ClientWatcher.h"
#include "KavoriObj.h"

#include "Constants.h"
#include "Version.h"

#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QInputDialog>
#include <QAction>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

namespace app {
namespace {

const QString kTitle = QStringLiteral("Tolvane");

// A start-up step that may fail without stopping start-up. Files and values
// that cannot be read fall back to defaults inside the steps; what is left to
// fail is a call the IRC client refuses, left undone as a value that cannot
// be applied.
template <typename F>
void skipOnError(F&& f) {
    host::ignoringRefusal(std::forward<F>(f));
}

const char* traceName(Program::Step s) {
    using S = Program::Step;
    switch (s) {
    case S::Marker: return "marker";
    case S::Form: return "form";
    case S::AppDir: return "appdir";
    case S::Reset: return "reset";
    case S::Tray: return "tray";
    case S::Members: return "members";
    case S::StartInit: return "StartInit";
    case S::Host: return "host";
    case S::Settings: return "settings";
    case S::Font: return "font";
    case S::Channels: return "channels";
    case S::Place: return "place";
    case S::Shown: return "shown";
    case S::ShutDown: return "shutdown";
    }
    return "";
}

bool onRealDisplay() {
    const QString p = QGuiApplication::platformName();
    return p != QLatin1String("offscreen") && p != QLatin1String("minimal");
}

} // namespace

Program::Program(ProgramHooks hooks) : m_hooks(std::move(hooks)) {}

Program::~Program() = default;

void Program::step(Step done) {
    if (m_hooks.trace)
        m_hooks.trace(QString::fromLatin1(traceName(done)));
}

bool Program::AnotherInstanceRuns() {
    if (!m_markerChecked) {
        m_markerChecked = true;
        QString guardOff;
        m_secondInstance = CreatePresenceMarker(m_presence, &guardOff);
        if (!guardOff.isEmpty())
            std::fprintf(stderr,
                         "tolvane: the single-instance guard is off: cannot create the presence marker (%s); "
                         "a second copy would not be stopped.\n",
                         guardOff.toLocal8Bit().constData());
        step(Step::Marker);
    }
    return m_secondInstance;
}

Program::Start Program::StartUp() {
    // A second copy ends at once: no window, no tray icon, no message.
    if (AnotherInstanceRuns())
        return Start::SecondInstance;

    // The window object, not yet loaded.
    wall::KabeHooks hooks;
    m_vaziv = std::make_unique<VAzivPresence>(kVAzivMarker);
    hooks.isVAzivRunning = [this] {
        // A VAziv started anew between two ticks is no change to the
        // window, but its scripts have new ETags.
        if (m_vaziv->tick() == VAzivPresence::Change::Restarted && m_form)
            vazivChanged(true);
        return m_vaziv->running();
    };
    hooks.toggleZevaConnection = [this] {
        if (m_relay)
            m_relay->ToggleZevaConnection();
    };
    hooks.editDestIp = [this] { EditDestIpDialog(); };
    hooks.trayExit = [this] { m_exitFromTray = 1; };
    hooks.unload = [this] { ShutDown(); };
    hooks.vazivChanged = [this](bool running) { vazivChanged(running); };
    m_form = std::make_unique<wall::KabeForm>(hooks);
    step(Step::Form);

    const QString dir = m_hooks.programDir.isEmpty() ? QCoreApplication::applicationDirPath() : m_hooks.programDir;
    m_data = DataFolderFor(ResolveLongPath(dir));
    step(Step::AppDir);
    // The library is loaded at the first connect; a refusal is said now, so
    // the user learns of it before reaching for the relay.
    if (const base::TrustedFd lib = base::OpenTrustedFile(libraryPath());
        lib.state() == base::TrustedFd::State::Refused)
        reportRefusal(Refused::Library, lib.refusal());

    // Fresh shared state; the wall's table and ring start empty.
    relay::RelayHooks relayHooks = relay::WidgetRelayHooks(m_form.get());
    relayHooks.captions = [this](const QString& command1, const QString& popCon) {
        m_form->Command1()->setText(command1);
        m_form->zevaConnectionItem()->setText(popCon);
    };
    relayHooks.notice = [this](const QString& text) {
        if (m_form && m_form->core())
            m_form->core()->ShowNotice(text);
    };
    relayHooks.remember = [this](const std::optional<relay::RememberedChoice>& choice) { rememberRelay(choice); };
    if (m_hooks.relayHooks)
        m_hooks.relayHooks(relayHooks);
    m_relay = std::make_unique<relay::ZevaRelay>(std::move(relayHooks),
                                                 std::make_unique<relay::PellumLibrary>(QStringList{libraryPath()}));
    m_exitFromTray = 0;
    step(Step::Reset);

    // The window loads hidden and registers the tray icon.
    m_form->Timer1()->stop();
    m_form->Form_Load();
    step(Step::Tray);

    m_members.clear();
    // The rule comes with the list: a JOIN may arrive before the settings
    // step, and must not be matched by the looser rule meanwhile.
    m_members.setRule(LoadExactOp(iniPath()) ? wall::AutoOpRule::Exact : wall::AutoOpRule::Prefix);
    if (FileExists(memberPath())) {
        base::Refusal refused;
        m_members.LoadMembers(memberPath(), &refused); // unreadable: the list stays empty
        if (refused)
            reportRefusal(Refused::Members, refused);
    }
    step(Step::Members);

    // Attach to the IRC client; the program cannot run without it.
    m_cobj = std::make_unique<host::KavoriObj>(m_hooks.automation ? m_hooks.automation : host::dbusAutomationFactory());
    const base::Clock& clock = m_hooks.clock ? *m_hooks.clock : base::systemClock();
    m_form->attach(*m_cobj, *m_relay, clock, [this](const QString& n, const QString& a, const QString& c) {
        return m_members.IsAutoOpMember(n, a, c);
    });
    m_form->core()->Reset();
    showPendingNotices();
    // The client may quit and come back while the program runs. Watched from
    // before the first attach, so a client that quits right after it is seen.
    if (!m_hooks.automation) {
        m_watcher = std::make_unique<host::ClientWatcher>();
        QObject::connect(m_watcher.get(), &host::ClientWatcher::clientGone, m_form.get(), [this] { clientGone(); });
        QObject::connect(m_watcher.get(), &host::ClientWatcher::clientBack, m_form.get(), [this] { clientBack(); });
    }
    try {
        step(Step::StartInit);
        attachToClient();
    } catch (const host::HostError& e) {
        m_watcher.reset();
        // The icon goes first: it must not linger in the tray behind the box.
        m_form->SetTrayIcon(QString(), wall::KabeForm::TrayChange::Delete);
        reportHostFailure(e.name() + QStringLiteral(": ") + QString::fromUtf8(e.what()));
        ReleasePresenceMarker(m_presence);
        return Start::HostUnavailable;
    }
    step(Step::Host);

    // From here each step on its own: a failure leaves only that step undone.
    LoadedSettings loaded;
    skipOnError([&] {
        loaded = LoadSettings(iniPath());
        m_settings = loaded.settings;
    });
    if (loaded.refused)
        reportRefusal(Refused::SettingsRead, loaded.refused);
    step(Step::Settings);
    skipOnError([&] { ApplyFontSettings(*m_form->Text1(), loaded.font); });
    step(Step::Font);
    skipOnError([&] { m_form->core()->RefreshChannelList(); });
    step(Step::Channels);
    m_form->LblVersion()->setText(QLatin1String(tolvane::kVersionLabel));
    skipOnError([&] { PlaceWindow(*m_form, m_settings); });
    step(Step::Place);
    m_form->Timer1()->setInterval(1000);
    m_form->Timer1()->start();
    m_relay->setZevaProtocol(tolvane::kKtw2Protocol);
    // The first tick at once: Command1, its hint and a remembered choice
    // follow VAziv from the start.
    m_form->Timer1_Timer();
    m_form->show();
    if (m_hooks.showService) {
        m_showService = std::make_unique<ShowService>([this](const QString& token) { ShowWindow(token); });
        QString why;
        if (!m_showService->publish(QDBusConnection::sessionBus(), &why)) {
            std::fprintf(stderr, "tolvane: a second start cannot show this window: %s.\n",
                         why.toLocal8Bit().constData());
            m_showService.reset();
        }
    }
    step(Step::Shown);
    return Start::Running;
}

void Program::attachToClient() {
    m_clientAttached = false;
    m_cobj->StartInit();
    m_cobj->ShowWnd();
    m_cobj->EventKavori = true;
    m_cobj->EventMessage = true;
    m_cobj->EventCtcp = true;
    m_cobj->EventIRC = true;
    m_cobj->EventScript = true;
    m_cobj->EventNumeric = true;
    m_cobj->SetEvent();
    m_clientAttached = true;
}

void Program::clientGone() {
    if (m_shutDown || !m_clientAttached)
        return;
    // Calls now fail as they fail for any absent client; the wall stays.
    m_clientAttached = false;
    m_form->core()->ShowNotice(QStringLiteral("IRCクライアント (KAVORI.Application) が終了しました"));
}

void Program::clientBack() {
    if (m_shutDown || !m_form || !m_form->core())
        return;
    try {
        attachToClient();
    } catch (const host::HostError& e) {
        // Not ready yet or gone again: the next change of owner tries anew.
        std::fprintf(stderr, "tolvane: could not attach to the IRC client that came back (%s).\n",
                     e.name().toLocal8Bit().constData());
        return;
    }
    m_form->core()->RefreshChannelList();
    m_form->core()->ShowNotice(QStringLiteral("IRCクライアント (KAVORI.Application) に再接続しました"));
}

void Program::saveSettings() {
    if (!m_form)
        return;
    QString noFolder;
    if (!m_data.makeSettingsDir(&noFolder)) {
        std::fprintf(stderr, "tolvane: tolvane.ini not saved: %s.\n", noFolder.toLocal8Bit().constData());
        return;
    }
    base::Refusal refused;
    SaveSettings(iniPath(), m_settings, m_exitFromTray, CurrentGeometryTwips(*m_form),
                 CurrentFontValues(*m_form->Text1()), &refused);
    if (refused)
        reportRefusal(Refused::SettingsSave, refused);
}

void Program::reportRefusal(Refused what, const base::Refusal& why) {
    const char* english = "";
    QString japanese;
    switch (what) {
    case Refused::Library:
        english = "libpellum.so not loaded, the relay is off";
        japanese = QStringLiteral("libpellum.so を読み込みません (ZEVA接続は使えません)");
        break;
    case Refused::Members:
        english = "member.txt not read, nobody is opped";
        japanese = QStringLiteral("member.txt を読み込みませんでした (自動オペはしません)");
        break;
    case Refused::SettingsRead:
        english = "tolvane.ini not read, the default settings are used";
        japanese = QStringLiteral("tolvane.ini を読み込みませんでした (既定の設定を使います)");
        break;
    case Refused::SettingsSave:
        english = "tolvane.ini not saved";
        japanese = QStringLiteral("tolvane.ini に設定を保存しませんでした");
        break;
    }
    std::fprintf(stderr, "tolvane: %s: %s.\n", english, why.explain().toLocal8Bit().constData());
    m_pendingNotices << japanese + QStringLiteral(": ") + why.explainJa();
    showPendingNotices();
}

void Program::showPendingNotices() {
    if (!m_form || !m_form->core())
        return;
    for (const QString& notice : std::as_const(m_pendingNotices))
        m_form->core()->ShowNotice(notice);
    m_pendingNotices.clear();
}

void Program::SaveNow() {
    if (!m_shutDown)
        saveSettings();
}

void Program::End() {
    if (m_shutDown)
        return;
    // The window's close is the one way out; it runs the shutdown.
    if (m_form)
        m_form->close();
    if (!m_shutDown)
        ShutDown();
}

void Program::ShutDown() {
    if (m_shutDown)
        return;
    m_shutDown = true;
    saveSettings();
    // Nothing of the program may run after this: no tick, no client event,
    // no owner change.
    m_watcher.reset();
    m_showService.reset();
    if (m_cobj)
        QObject::disconnect(m_cobj.get(), nullptr, nullptr, nullptr);
    if (m_form) {
        m_form->Timer1()->stop();
        m_form->SetTrayIcon(QString(), wall::KabeForm::TrayChange::Delete);
        m_form->hide();
    }
    ReleasePresenceMarker(m_presence);
    step(Step::ShutDown);
    if (m_hooks.exit)
        m_hooks.exit(0);
    else
        QCoreApplication::exit(0);
}

void Program::Dispose() {
    m_showService.reset();
    m_watcher.reset();
    m_form.reset();
    m_relay.reset();
    m_cobj.reset();
}

void Program::reportHostFailure(const QString& detail) {
    const QString text =
        QStringLiteral(
            "IRCクライアント (KAVORI.Application) に接続できません。\r\n"
            "Kavori (Linux では kavori-irc か kavori-sim) を起動してから、もう一度起動してください。\r\n\r\n") +
        detail;
    std::fprintf(stderr,
                 "tolvane: cannot reach the IRC client \"KAVORI.Application\" on the session bus (%s).\n"
                 "Start the IRC client (on Linux: kavori-irc or kavori-sim), then start tolvane again.\n",
                 detail.toLocal8Bit().constData());
    if (m_hooks.errorBox) {
        m_hooks.errorBox(kTitle, text);
    } else if (onRealDisplay()) {
        QMessageBox box(QMessageBox::Critical, kTitle, text, QMessageBox::Ok);
        box.exec();
    }
}

void Program::EditDestIpDialog() {
    bool ok = false;
    const QString answer =
        QInputDialog::getText(m_form.get(), DestIpTitle(), DestIpPrompt(), QLineEdit::Normal, m_settings.DestIp, &ok);
    m_settings.DestIp = EditDestIp(m_settings.DestIp, ok ? answer : QString());
}

void Program::vazivChanged(bool running) {
    if (!m_form || m_shutDown)
        return;
    m_form->Command1()->setToolTip(running ? QString() : relay::VAzivMissingToolTip());
    if (!running) {
        if (m_form->core())
            m_form->core()->ShowNotice(relay::VAzivMissingNotice());
        return;
    }
    // VAziv (re)started: its scripts have new ETags; connect by code again.
    const std::optional<ZevaSection> section = LoadZevaSection(iniPath());
    if (!section)
        return;
    const std::optional<relay::RememberedChoice> choice =
        relay::ReadStoredChoice({section->protocol, section->target, section->script});
    if (choice && m_relay)
        m_relay->ReconnectRemembered(*choice);
}

void Program::rememberRelay(const std::optional<relay::RememberedChoice>& choice) {
    std::optional<ZevaSection> section;
    if (choice) {
        const relay::StoredChoice stored = relay::StoreChoice(*choice);
        section = ZevaSection{stored.protocol, stored.target, stored.script};
    } else if (!LoadZevaSection(iniPath())) {
        return; // nothing to forget: the file stays as it is
    }
    QString noFolder;
    if (!m_data.makeSettingsDir(&noFolder)) {
        std::fprintf(stderr, "tolvane: the relay's choice not saved: %s.\n", noFolder.toLocal8Bit().constData());
        return;
    }
    base::Refusal refused;
    if (!SaveZevaSection(iniPath(), section, &refused) && refused)
        reportRefusal(Refused::SettingsSave, refused);
}

void Program::ShowWindow(const QString& activationToken) {
    if (!m_form || m_shutDown)
        return;
    // Qt's Wayland plugin hands this token to the compositor with the next
    // activation request (xdg-activation), where the compositor offers it.
    if (!activationToken.isEmpty() && QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        qputenv("XDG_ACTIVATION_TOKEN", activationToken.toLatin1());
    m_form->setWindowState(m_form->windowState() & ~Qt::WindowMinimized);
    m_form->show();
    m_form->raise();
    m_form->activateWindow();
}

} // namespace app
