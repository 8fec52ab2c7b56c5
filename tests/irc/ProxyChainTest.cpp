// The whole chain behind the user's IRC proxy: ngircd, WeeChat on it with
// its relay, kavori-irc logged into that relay, tolvane in an X session
// relaying to vaziv-sim. The user types in WeeChat; Tolvane must take the
// line as the user's own, once, and the backlog WeeChat replays at login
// must never reach the wall. A member who joins is opped through WeeChat.
// The cases run in order on one running chain.

#include "EventLog.h"
#include "LineSocket.h"
#include "Ngircd.h"
#include "Operations.h"
#include "PrivateBus.h"
#include "SimProcess.h"
#include "Weechat.h"
#include "XSession.h"

#include "VazivLog.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusInterface>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using irctest::EventLog;
using irctest::LineSocket;
using tolvane::test::SimProcess;
using tolvane::test::XSession;
namespace op = host::op;

namespace {

const char* const Channel = "#t";
const char* const WeeNick = "wcuser";

bool copyInto(const QString& dir, const QString& program) {
    const QString to = dir + "/" + program;
    return QFile::copy(tolvane::test::binPath(program), to) &&
           QFile::setPermissions(to, QFile::permissions(to) | QFileDevice::ExeOwner);
}

// vaziv-sim's request log as it grows; only the bytes added since the last
// look are read, so polling it often stays cheap.
class GrowingLog {
public:
    explicit GrowingLog(QString path) : m_path(std::move(path)) {}
    // True when text has been logged (anywhere in the log).
    bool contains(const QByteArray& text) {
        refresh();
        return m_bytes.contains(text);
    }
    qsizetype count(const QByteArray& text) {
        refresh();
        return m_bytes.count(text);
    }
    QByteArray bytes() {
        refresh();
        return m_bytes;
    }

private:
    void refresh() {
        const qint64 size = QFileInfo(m_path).size();
        if (size <= m_bytes.size())
            return;
        QFile f(m_path);
        if (!f.open(QIODevice::ReadOnly) || !f.seek(m_bytes.size()))
            return;
        m_bytes += f.read(size - m_bytes.size());
    }
    QString m_path;
    QByteArray m_bytes;
};

// The relayed form of a chat line in #t of setting "net": an empty nick
// field is the user's own line.
QByteArray relayedChat(const QString& nick, const QString& text) {
    return QString("\tnet\t%1\t%2\t%3\r\n").arg(Channel, nick, text).toUtf8();
}

class ProxyChainTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        s = new Shared;
        ASSERT_TRUE(s->x.start()) << s->x.error().toStdString();
        ASSERT_TRUE(s->server.start()) << s->server.error().toStdString();
        // WeeChat comes first on #t and so holds +o, which the auto-op needs.
        ASSERT_TRUE(s->weechat.start(s->server.port(), WeeNick, {Channel})) << s->weechat.error().toStdString();
        s->watcher = irctest::rawClient(s->server.port(), "watcher");
        ASSERT_TRUE(s->watcher);
        s->watcher->send(QByteArray("JOIN ") + Channel);
        ASSERT_FALSE(s->watcher->waitFor("^:\\S+ 366 watcher #t ").isNull());

        // Said before kavori-irc logs in, WeeChat replays them all at the
        // login: lines older than a proxy's clock could be off by, and one
        // said just before the login (WeeChat stamps whole seconds).
        s->typedLongBefore = irctest::freshText("typed long before the login");
        ASSERT_TRUE(s->weechat.say(Channel, s->typedLongBefore)) << s->weechat.error().toStdString();
        ASSERT_FALSE(s->watcher->waitFor(":wcuser!\\S+ PRIVMSG #t :" + s->typedLongBefore + "$").isNull());
        s->saidLongBefore = irctest::freshText("said long before the login");
        s->watcher->send("PRIVMSG #t :" + s->saidLongBefore.toUtf8());
        QElapsedTimer age;
        age.start();
        // Not a proof of anything: the lines above must be this old.
        (void)QTest::qWaitFor([&] { return age.elapsed() > 4000; }, 5000);
        s->saidJustBefore = irctest::freshText("said just before the login");
        s->watcher->send("PRIVMSG #t :" + s->saidJustBefore.toUtf8());

        // Connected only once Tolvane listens, so the login's replay would
        // reach the wall if kavori-irc raised it.
        const QString config = s->dir.filePath("kavori-irc.ini");
        ASSERT_TRUE(irctest::writeFile(
            config, "[net]\nhost = 127.0.0.1\nport = " + QByteArray::number(s->weechat.relayPort()) + "\npassword = " +
                        s->weechat.password().toUtf8() + "\nnick = kav\nchannels = #t\nautoconnect = false\n"));
        QFile::setPermissions(config, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        ASSERT_TRUE(s->kavori.start("kavori-irc", {"--config", config})) << s->kavori.error().toStdString();
        s->events = std::make_unique<EventLog>();
        s->app = std::make_unique<QDBusInterface>(host::bus::Service, host::bus::Path, host::bus::Interface);

        // Port 21923 is fixed; another test may hold it for a while.
        s->vazivLog = s->dir.filePath("vaziv.log");
        ASSERT_TRUE(QTest::qWaitFor(
            [] {
                return s->vaziv.start("vaziv-sim", {"--log", s->vazivLog, "E1,RMX-KTSAMPLE"});
            },
            60000))
            << s->vaziv.error().toStdString();
        s->relayed = std::make_unique<GrowingLog>(s->vazivLog);

        const QString app = s->dir.filePath("app");
        ASSERT_TRUE(QDir().mkpath(app));
        ASSERT_TRUE(copyInto(app, "tolvane"));
        ASSERT_TRUE(copyInto(app, "libpellum.so"));
        ASSERT_TRUE(irctest::writeFile(app + "/member.txt", "member,~member@127.0.0.1,#t\r\n"));
        s->window = s->x.startWindowed(s->tolvane, app + "/tolvane", "^Tolvane$");
        ASSERT_NE(s->window, 0u) << "no window";
        ASSERT_NO_FATAL_FAILURE(connectRelay());

        ASSERT_EQ(invoke(op::Connect, {1}), 1);
        ASSERT_FALSE(s->events->waitFor("^IRC\\|net\\|9\\|#t .*@wcuser", 15000).isNull())
            << s->events->lines().join('\n').toStdString();
        s->ready = true;
    }

    static void TearDownTestSuite() {
        if (s->tolvane.state() != QProcess::NotRunning) {
            s->tolvane.kill();
            s->tolvane.waitForFinished(3000);
        }
        delete s;
        s = nullptr;
    }

    void SetUp() override { ASSERT_TRUE(s && s->ready) << "the chain did not come up"; }

    // "ZEVA接続" in the window, then "接続" with the default choice (every
    // KTW2 script), then the message that says it worked.
    static void connectRelay() {
        const auto keys = [](const QStringList& k) { s->x.run("xdotool", QStringList{"key", "--delay", "60"} + k); };
        s->x.run("xdotool", {"windowfocus", "--sync", QString::number(s->window)});
        keys({"Tab", "Tab", "Tab", "space"}); // input line -> open -> channel list -> Command1
        qulonglong dialog = 0;
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return (dialog = s->x.findWindow("^スクリプトへの接続$", true)) != 0; }, 10000));
        s->x.run("xdotool", {"windowfocus", "--sync", QString::number(dialog)});
        keys({"Return"});
        qulonglong box = 0;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (box = s->x.otherWindow("^Tolvane$", s->window)) != 0; }, 10000));
        s->x.run("xdotool", {"windowfocus", "--sync", QString::number(box)});
        keys({"Return"});
        ASSERT_TRUE(QTest::qWaitFor([] { return vaziv::VazivLog::read(s->vazivLog.toStdString()).size() == 1; }, 5000))
            << "no LIST at vaziv-sim";
    }

    static int invoke(int dispId, const QVariantList& args, QVariantList* out = nullptr) {
        const QDBusMessage reply = s->app->callWithArgumentList(QDBus::Block, "Invoke", {dispId, QVariant(args)});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
            return -999;
        if (out)
            *out = qdbus_cast<QVariantList>(reply.arguments().at(1).value<QDBusArgument>());
        return reply.arguments().at(0).value<QDBusVariant>().variant().toInt();
    }

    static std::string relayLog() { return QString::fromUtf8(s->relayed->bytes()).toStdString(); }
    static std::string events() { return s->events->lines().join('\n').toStdString(); }

    struct Shared {
        XSession x;
        QTemporaryDir dir;
        irctest::Ngircd server;
        irctest::Weechat weechat;
        std::unique_ptr<LineSocket> watcher;
        SimProcess kavori;
        SimProcess vaziv;
        QProcess tolvane;
        std::unique_ptr<EventLog> events;
        std::unique_ptr<QDBusInterface> app;
        QString vazivLog;
        std::unique_ptr<GrowingLog> relayed;
        qulonglong window = 0;
        QString typedLongBefore, saidLongBefore, saidJustBefore;
        bool ready = false;
    };
    static Shared* s;
};

ProxyChainTest::Shared* ProxyChainTest::s = nullptr;

TEST_F(ProxyChainTest, TheClientTakesTheNickWeechatHolds) {
    QVariantList out;
    ASSERT_EQ(invoke(op::GetVariable, {1, "$initnick", QString()}, &out), 1);
    EXPECT_EQ(out.value(2).toString(), WeeNick) << events();
}

TEST_F(ProxyChainTest, AMemberWhoJoinsIsOppedThroughWeechat) {
    auto member = irctest::rawClient(s->server.port(), "member");
    ASSERT_TRUE(member);
    const qsizetype from = s->watcher->count();
    member->send(QByteArray("JOIN ") + Channel);
    // The MODE comes from WeeChat's connection: kavori-irc has none of its own.
    EXPECT_FALSE(s->watcher->waitFor("^:wcuser!\\S+ MODE #t \\+o member$", 15000, from).isNull())
        << s->watcher->lines().join('\n').toStdString() << "\nevents:\n"
        << events();
    // The JOIN that caused it was relayed too.
    EXPECT_TRUE(QTest::qWaitFor([] { return s->relayed->contains("KTW2:JOIN\t"); }, 5000)) << relayLog();
}

TEST_F(ProxyChainTest, ALineTypedInWeechatIsRelayedOnceAsTheUsersOwn) {
    const QString line = irctest::freshText("typed in WeeChat");
    ASSERT_TRUE(s->weechat.say(Channel, line)) << s->weechat.error().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return s->relayed->contains(relayedChat("", line)); }, 10000))
        << "not relayed as the user's own line:\n"
        << relayLog() << "\nevents:\n"
        << events();
    // A second line marks the point by which a repeat of the first would
    // have come: both travel the same way, in order.
    const QString after = irctest::freshText("and after it");
    ASSERT_TRUE(s->weechat.say(Channel, after));
    ASSERT_TRUE(QTest::qWaitFor([&] { return s->relayed->contains(relayedChat("", after)); }, 10000)) << relayLog();
    EXPECT_EQ(s->relayed->count(line.toUtf8()), 1) << "the line reached the wall more than once:\n" << relayLog();
    const auto m = QRegularExpression::escape(line);
    qsizetype raised = 0;
    for (const QString& e : s->events->lines())
        raised += e.contains(QRegularExpression("^Message\\|net\\|#t\\|\\|[^|]*\\|-?\\d+\\|" + m + "$"));
    EXPECT_EQ(raised, 1) << "raised other than once, with an empty nick:\n" << events();
}

TEST_F(ProxyChainTest, TheBacklogReplayedAtLoginNeverReachesTheWall) {
    // Something said now passes through after the replay, so the replay is over.
    const QString now = irctest::freshText("said after the login");
    s->watcher->send("PRIVMSG #t :" + now.toUtf8());
    ASSERT_TRUE(QTest::qWaitFor([&] { return s->relayed->contains(relayedChat("watcher", now)); }, 10000))
        << relayLog();
    const struct {
        const char* what;
        QString text;
    } replayed[] = {
        {"the user's own line, 4 s before the login", s->typedLongBefore},
        {"another's line, 4 s before the login", s->saidLongBefore},
        // WeeChat's stamps are whole seconds: a line said just before the
        // login carries a time before it, and is history too.
        {"another's line, said just before the login", s->saidJustBefore},
    };
    for (const auto& r : replayed)
        EXPECT_FALSE(s->relayed->contains(r.text.toUtf8())) << "WeeChat's replay of " << r.what << " was relayed:\n"
                                                            << relayLog();
}

// Measured, not tested: from the line written into WeeChat's FIFO to the
// moment the test sees kavori-irc's event on the bus, and to vaziv-sim's
// log of the relayed request (the wall shows the line as it relays it).
// One line at a time, so no line waits behind another.
TEST_F(ProxyChainTest, LatencyFromWeechatToTheWall) {
    constexpr int Lines = 100;
    std::vector<double> toEvent, toRelay;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < Lines; ++i) {
        const QString text = irctest::freshText("latency");
        const QByteArray relayed = relayedChat("", text);
        const QString eventEnd = "|" + text;
        qsizetype eventFrom = s->events->lines().size();
        double eventMs = -1;
        const qint64 start = clock.nsecsElapsed();
        ASSERT_TRUE(s->weechat.say(Channel, text)) << s->weechat.error().toStdString();
        const qint64 deadline = start + 5'000'000'000LL;
        bool seen = false;
        while (!seen && clock.nsecsElapsed() < deadline) {
            QCoreApplication::processEvents();
            const QStringList ev = s->events->lines();
            for (; eventMs < 0 && eventFrom < ev.size(); ++eventFrom)
                if (ev[eventFrom].endsWith(eventEnd))
                    eventMs = double(clock.nsecsElapsed() - start) / 1e6;
            seen = s->relayed->contains(relayed);
            if (!seen)
                QThread::usleep(200); // the poll's grain, 0.2 ms
        }
        ASSERT_TRUE(seen) << "line " << i << " not relayed within 5 s:\n" << relayLog();
        toRelay.push_back(double(clock.nsecsElapsed() - start) / 1e6);
        if (eventMs >= 0)
            toEvent.push_back(eventMs);
    }
    const auto quantile = [](std::vector<double> v, double q) {
        std::sort(v.begin(), v.end());
        return v.empty() ? -1.0 : v[size_t(q * double(v.size() - 1) + 0.5)];
    };
    std::printf("WeeChat FIFO -> kavori-irc event on the bus: median %.2f ms, 90th percentile %.2f ms (%zu lines)\n",
                quantile(toEvent, 0.5), quantile(toEvent, 0.9), toEvent.size());
    std::printf("WeeChat FIFO -> vaziv-sim log (relayed from the wall): median %.2f ms, 90th percentile %.2f ms "
                "(%zu lines)\n",
                quantile(toRelay, 0.5), quantile(toRelay, 0.9), toRelay.size());
    RecordProperty("relay_median_ms", std::to_string(quantile(toRelay, 0.5)));
    RecordProperty("relay_p90_ms", std::to_string(quantile(toRelay, 0.9)));
    EXPECT_LT(quantile(toRelay, 0.5), 5000.0);
}

} // namespace
