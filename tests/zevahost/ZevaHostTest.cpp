// zeva-host as a user runs it, on the ZEVA port, through libpellum.so: the
// requests, the scripts' input, the limits on clients and scripts, the end.

#include "ChildWait.h"
#include "EnvOverride.h"
#include "ForeignUser.h"
#include "LoopbackServer.h"
#include "OtherUser.h"
#include "SimProcess.h"
#include "pellum.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <QProcessEnvironment>
#include <QRegularExpression>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

using tolvane::test::ForeignUser;
using tolvane::test::LoopbackServer;
using tolvane::test::ServerScript;
using tolvane::test::SimProcess;
using tolvane::test::waitFor;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

namespace {

constexpr const char* kHost = "127.0.0.1";

std::string call(const std::function<int32_t(char*)>& f) {
    std::vector<char> reply(64001, '\0');
    f(reply.data());
    return std::string(reply.data());
}
std::string send(const std::string& request) {
    return call([&](char* r) { return pellum_Send(kHost, request.c_str(), r); });
}
std::string list() {
    return call([](char* r) { return pellum_GetList(kHost, r); });
}
std::string property(const std::string& etag, const std::string& code, const char* name) {
    return call([&](char* r) { return pellum_GetRep(kHost, etag.c_str(), code.c_str(), name, r); });
}
std::string post(const std::string& etag, const std::string& code, const std::string& payload) {
    return send("POST ZEVA/1.3\r\nTargetETag: " + etag + "\r\nTargetScript: " + code +
                "\r\nProtocol: KTW/2.0\r\nMessage: KTW2:" + payload + "\r\n\r\n\r\n");
}

// The "ETag: ETAG,CODE" lines of a LIST reply, as (etag, code).
std::vector<std::pair<std::string, std::string>> entries(const std::string& reply) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t at = 0;
    while (at < reply.size()) {
        std::size_t eol = reply.find("\r\n", at);
        if (eol == std::string::npos)
            eol = reply.size();
        const std::string line = reply.substr(at, eol - at);
        if (line.rfind("ETag: ", 0) == 0) {
            const std::size_t comma = line.find(',');
            out.emplace_back(line.substr(6, comma - 6), line.substr(comma + 1));
        }
        at = eol + 2;
    }
    return out;
}

std::string readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
}

int connectRaw() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(21923);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the server closed (or reset) a raw connection within timeoutMs;
// what it answered goes to *reply.
bool closedWithin(int fd, int timeoutMs, std::string* reply = nullptr) {
    QDeadlineTimer deadline(timeoutMs);
    char buf[4096];
    while (!deadline.hasExpired()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(deadline.remainingTime())) <= 0)
            return false;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return true;
        if (reply)
            reply->append(buf, std::size_t(n));
    }
    return false;
}

// Whether a process runs: a zombie that nobody reaps counts as gone.
bool alive(pid_t pid) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f)
        return false;
    char state = 0;
    const bool read = std::fscanf(f, "%*d (%*[^)]) %c", &state) == 1;
    std::fclose(f);
    return read && state != 'Z';
}

// Runs a program of the build as nobody; its exit status (-1: it did not
// run or end within 10 s).
int runAsNobody(const QString& program, const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(QStringLiteral("setpriv"),
            QStringList{"--reuid=nobody", "--regid=nogroup", "--clear-groups", tolvane::test::binPath(program)} + args);
    if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit) {
        p.kill();
        p.waitForFinished(1000);
        return -1;
    }
    return p.exitCode();
}

void writeExecutable(const std::string& path, const std::string& text, uid_t owner, gid_t group) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
    ::close(fd);
    ASSERT_EQ(::chown(path.c_str(), owner, group), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// What `zeva-host --status` printed and its exit status.
struct StatusRun {
    int exitCode = -1;
    std::string out, err;
    // The fields of NAME's line (columns are at least two blanks apart).
    QStringList row(const QString& name) const {
        for (const QString& line : QString::fromStdString(out).split('\n'))
            if (line.startsWith(name + " "))
                return line.split(QRegularExpression("\\s{2,}"));
        return {};
    }
};

StatusRun runStatus() {
    QProcess p;
    p.start(tolvane::test::binPath("zeva-host"), {"--status"});
    StatusRun r;
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished(1000);
        r.err = "zeva-host --status did not end within 10 s";
        return r;
    }
    r.exitCode = p.exitCode();
    r.out = p.readAllStandardOutput().toStdString();
    r.err = p.readAllStandardError().toStdString();
    return r;
}

// The columns of a status line.
enum Column { kName, kCode, kEtag, kPid, kState, kDelivered, kDropped, kRestarts, kLastExit, kReason };

class ZevaHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        m_scripts = m_dir.path() + "/scripts";
        ASSERT_TRUE(QDir().mkdir(m_scripts));
        QFile::setPermissions(m_dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile::setPermissions(m_scripts, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // A shell script in the scripts folder; "OUT" in its body names a file
    // of its own beside the folder.
    QString addScript(const QString& name, const QString& code, QString body) {
        body.replace("OUT", m_dir.path() + "/" + name + ".out");
        QFile f(m_scripts + "/" + name);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        QString text = "#!/bin/sh\n";
        if (!code.isEmpty())
            text += "# zeva-script-code: " + code + "\n";
        f.write((text + body + "\n").toUtf8());
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return m_dir.path() + "/" + name + ".out";
    }

    void startHost() {
        ASSERT_TRUE(m_host.start("zeva-host", {"--scripts", m_scripts})) << m_host.error().toStdString();
    }
    // What another user would have a script of the user's run: it leaves
    // the file ATTACK beside the scripts folder.
    std::string attack() const { return "#!/bin/sh\necho ran > " + m_dir.path().toStdString() + "/ATTACK\nexit 0\n"; }
    bool attacked() const { return QFile::exists(m_dir.path() + "/ATTACK"); }
    // What zeva-host wrote to stderr so far.
    std::string hostErr() {
        m_host.process().waitForReadyRead(10);
        return m_hostErr += m_host.process().readAllStandardError().toStdString();
    }

    std::string etagOf(const std::string& code) {
        for (const auto& [etag, c] : entries(list()))
            if (c == code)
                return etag;
        return {};
    }

    QTemporaryDir m_dir;
    QString m_scripts;
    SimProcess m_host;
    std::string m_hostErr;
};

TEST_F(ZevaHostTest, ListsItsScriptsAndHoldsTheMarker) {
    startHost();
    EXPECT_EQ(pellum_CheckVAziv(), 1);
    EXPECT_EQ(list(), "404 Not Found\r\n");
    m_host.stop();

    addScript("alpha", "KTW2-ALPHA", "exec cat > /dev/null");
    addScript("beta", "", "exec cat > /dev/null");
    addScript("notes.txt~", "", "exit 0");
    startHost();
    const std::string reply = list();
    const auto e = entries(reply);
    ASSERT_EQ(e.size(), 2u) << reply;
    EXPECT_EQ(e[0].second, "KTW2-ALPHA");
    EXPECT_EQ(e[1].second, "beta") << "without a declaration the name is the code";
    EXPECT_NE(e[0].first, e[1].first);
    EXPECT_EQ(e[0].first.size(), 8u);
    EXPECT_TRUE(reply.size() > 19 && reply.compare(reply.size() - 19, 19, "Connection: close\r\n") == 0) << reply;
    EXPECT_EQ(send("HELLO ZEVA/1.0"), "400 Bad Request\r\n");
    EXPECT_EQ(send("list ZEVA/1.2"), "400 Bad Request\r\n") << "the kind is compared exactly";
}

TEST_F(ZevaHostTest, PayloadsReachTheScriptWholeAndInOrder) {
    const QString out = addScript("log", "KTW2-LOG", "exec cat > OUT");
    startHost();
    const std::string etag = etagOf("KTW2-LOG");
    ASSERT_FALSE(etag.empty());
    std::string expected;
    for (int i = 0; i < 200; ++i) {
        const std::string payload =
            "MSG\t1700000000\tlocal\t#日本語\tさくら\t第" + std::to_string(i) + "行、こんにちは\t;";
        ASSERT_EQ(post(etag, "KTW2-LOG", payload), "200 OK\r\n");
        expected += payload + "\n";
    }
    // The older protocol's prefix, and a bare LF a client slipped in.
    ASSERT_EQ(
        send("POST ZEVA/1.1\r\nTargetETag: " + etag + "\r\nTargetScript: KTW2-LOG\r\nMessage: KTW:MES;1;a\nb\r\n\r\n"),
        "200 OK\r\n");
    expected += "MES;1;a b\n";
    EXPECT_TRUE(waitFor([&] { return readFile(out).size() >= expected.size(); }, 10000));
    EXPECT_EQ(readFile(out), expected);
    EXPECT_EQ(property(etag, "KTW2-LOG", "delivered"), "200 OK\r\ndelivered: 201\r\n");

    EXPECT_EQ(post("FFFFFFFF", "KTW2-LOG", "x"), "404 Not Found\r\n");
    EXPECT_EQ(post(etag, "OTHER", "x"), "404 Not Found\r\n");
    EXPECT_EQ(send("POST ZEVA/1.3\r\nTargetETag: " + etag + "\r\nMessage: hello\r\n"), "400 Bad Request\r\n");
}

TEST_F(ZevaHostTest, LoadExitAndProperties) {
    addScript("late", "KTW2-LATE", "echo \"said $ZEVA_ETAG\"; exec cat > /dev/null");
    addScript("bad", "", "exit 0");
    QFile::setPermissions(m_scripts + "/late", QFile::ReadOwner | QFile::WriteOwner); // not yet executable
    QFile::setPermissions(m_scripts + "/bad",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::WriteOther | QFile::ExeOther);
    startHost();
    EXPECT_EQ(list(), "404 Not Found\r\n");
    EXPECT_TRUE(waitFor([&] { return hostErr().find("refusing the script bad") != std::string::npos; }, 5000))
        << m_hostErr;

    QFile::setPermissions(m_scripts + "/late", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const std::string loaded = call([](char* r) { return pellum_LoadScript(kHost, "-", "late", r); });
    ASSERT_EQ(loaded.rfind("200 OK\r\nETag: ", 0), 0u) << loaded;
    const auto e = entries(loaded);
    ASSERT_EQ(e.size(), 1u);
    const std::string etag = e[0].first;
    EXPECT_EQ(e[0].second, "KTW2-LATE");
    EXPECT_EQ(call([](char* r) { return pellum_LoadScript(kHost, "-", "late", r); }), loaded) << "one of each";
    EXPECT_EQ(entries(list()), e);
    EXPECT_TRUE(waitFor([&] { return hostErr().find("late: said " + etag) != std::string::npos; }, 5000)) << m_hostErr;

    struct Case {
        const char* name;
        std::string value;
    };
    const Case cases[] = {{"name", "late"}, {"code", "KTW2-LATE"}, {"delivered", "0"},
                          {"dropped", "0"}, {"queued", "0"},       {"restarts", "0"}};
    for (const Case& c : cases)
        EXPECT_EQ(property(etag, "KTW2-LATE", c.name), "200 OK\r\n" + std::string(c.name) + ": " + c.value + "\r\n");
    const std::string pid = property(etag, "KTW2-LATE", "pid");
    EXPECT_EQ(pid.rfind("200 OK\r\npid: ", 0), 0u);
    EXPECT_EQ(property(etag, "KTW2-LATE", "colour"), "404 Not Found\r\n");

    for (const char* name : {"bad", "missing", "../scripts/late", ".hidden"})
        EXPECT_EQ(call([&](char* r) { return pellum_LoadScript(kHost, "-", name, r); }), "404 Not Found\r\n") << name;

    const pid_t child = std::stoi(pid.substr(std::string("200 OK\r\npid: ").size()));
    EXPECT_EQ(call([&](char* r) { return pellum_EndScript(kHost, etag.c_str(), r); }), "200 OK\r\n");
    EXPECT_EQ(list(), "404 Not Found\r\n");
    EXPECT_EQ(call([&](char* r) { return pellum_EndScript(kHost, etag.c_str(), r); }), "404 Not Found\r\n");
    EXPECT_TRUE(waitFor([&] { return ::kill(child, 0) != 0; }, 5000)) << "the script ended";
}

TEST_F(ZevaHostTest, AScriptThatNeverReadsLosesLinesNotZeva) {
    addScript("deaf", "DEAF", "exec sleep 1000");
    startHost();
    const std::string etag = etagOf("DEAF");
    ASSERT_FALSE(etag.empty());
    const std::string payload(2000, 'x');
    int dropped = 0;
    for (int i = 0; i < 1700 && dropped < 5; ++i) {
        const std::string reply = post(etag, "DEAF", payload);
        dropped += reply == "503 Service Unavailable\r\n";
        ASSERT_TRUE(reply == "200 OK\r\n" || reply == "503 Service Unavailable\r\n") << reply;
    }
    EXPECT_EQ(dropped, 5);
    EXPECT_EQ(property(etag, "DEAF", "dropped"), "200 OK\r\ndropped: 5\r\n");
    EXPECT_FALSE(entries(list()).empty()) << "ZEVA keeps answering";
    EXPECT_TRUE(waitFor([&] { return hostErr().find("deaf is not reading") != std::string::npos; }, 5000)) << m_hostErr;
}

TEST_F(ZevaHostTest, ACrashingScriptIsStartedAgainWithBackOff) {
    const QString out = addScript("crash", "CRASH", "date +%s.%N >> OUT; echo oops >&2; exit 3");
    startHost();
    const std::string etag = etagOf("CRASH");
    ASSERT_FALSE(etag.empty());
    auto starts = [&] {
        std::vector<double> t;
        for (const QByteArray& line : QByteArray::fromStdString(readFile(out)).split('\n'))
            if (!line.isEmpty())
                t.push_back(line.toDouble());
        return t;
    };
    ASSERT_TRUE(waitFor([&] { return starts().size() >= 3; }, 15000)) << hostErr();
    const std::vector<double> t = starts();
    EXPECT_GE(t[1] - t[0], 0.9);
    EXPECT_GT(t[2] - t[1], t[1] - t[0]) << "the pause grows";
    EXPECT_EQ(entries(list()).front().first, etag) << "the ETag stays";
    EXPECT_EQ(property(etag, "CRASH", "restarts").rfind("200 OK\r\nrestarts: ", 0), 0u);
    const std::string err = hostErr();
    EXPECT_NE(err.find("crash: oops"), std::string::npos) << err;
    EXPECT_NE(err.find("crash exited with status 3"), std::string::npos) << err;
}

// Clients that never finish: a huge request, an endless one, one that
// trickles; meanwhile others are served.
TEST_F(ZevaHostTest, RequestsAreBoundedAndClientsServedAtOnce) {
    addScript("log", "LOG", "exec cat > /dev/null");
    startHost();

    const int trickle = connectRaw();
    const int endless = connectRaw();
    const int huge = connectRaw();
    ASSERT_GE(trickle, 0);
    ASSERT_GE(huge, 0);
    const std::string block(64 << 10, 'a');
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(::send(huge, block.data(), block.size(), MSG_NOSIGNAL), ssize_t(block.size()));
    std::string hugeReply;
    EXPECT_TRUE(closedWithin(huge, 5000, &hugeReply));
    EXPECT_EQ(hugeReply, "400 Bad Request\r\n");

    // While two clients hold connections open, others are served.
    EXPECT_EQ(entries(list()).size(), 1u);
    bool endlessCut = false;
    QDeadlineTimer endlessDeadline(20000);
    while (!endlessDeadline.hasExpired() && !endlessCut) {
        endlessCut = ::send(endless, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN;
        pollfd p{endless, POLLIN, 0};
        endlessCut = endlessCut || (::poll(&p, 1, 10) > 0 && closedWithin(endless, 10));
    }
    EXPECT_TRUE(endlessCut) << "an endless request is cut off";

    QDeadlineTimer trickleDeadline(20000);
    bool trickleClosed = false;
    while (!trickleDeadline.hasExpired() && !trickleClosed) {
        ::send(trickle, "L", 1, MSG_NOSIGNAL);
        trickleClosed = closedWithin(trickle, 500);
    }
    EXPECT_TRUE(trickleClosed) << "a request that never completes is dropped";
    for (int fd : {trickle, endless, huge})
        ::close(fd);
    EXPECT_EQ(entries(list()).size(), 1u);
}

// The CPU time a process used so far, in clock ticks (utime + stime).
long long cpuTicks(pid_t pid) {
    const std::string stat = readFile(QString("/proc/%1/stat").arg(pid));
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    const QStringList fields = QString::fromStdString(stat.substr(close + 2)).split(' ');
    // Fields 14 and 15 of the line; the list starts at field 3.
    return fields.size() > 12 ? fields[11].toLongLong() + fields[12].toLongLong() : -1;
}

// zeva-host out of descriptors (a low RLIMIT_NOFILE) with clients waiting:
// it does no work while no descriptor is free, not a loop of failing
// accept() calls, and serves again once they leave. The bound counts work,
// not time: the spin made some 90 ticks in 2 s, a paused listener well
// under 20 (a back-off of 100 ms growing to 1.6 s wakes it a few times).
TEST_F(ZevaHostTest, OutOfDescriptorsItWaitsWithoutSpinning) {
    addScript("log", "LOG", "exec cat > /dev/null");
    startHost();
    ASSERT_FALSE(etagOf("LOG").empty());
    const pid_t host = pid_t(m_host.process().processId());
    const int open =
        int(QDir(QString("/proc/%1/fd").arg(host)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
    ASSERT_GT(open, 3);
    const QString limit = QString::number(open + 2);
    QProcess prlimit;
    prlimit.start("prlimit", {"--pid", QString::number(host), "--nofile=" + limit + ":" + limit});
    ASSERT_TRUE(prlimit.waitForFinished(5000));
    ASSERT_EQ(prlimit.exitCode(), 0) << prlimit.readAllStandardError().toStdString();
    std::vector<int> clients;
    for (int i = 0; i < 10; ++i) {
        const int fd = connectRaw();
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
    }
    QThread::msleep(300);
    const long long before = cpuTicks(host);
    QThread::msleep(2000);
    const long long used = cpuTicks(host) - before;
    EXPECT_GE(before, 0);
    EXPECT_LT(used, 20) << "ticks in 2 s with clients waiting";
    EXPECT_TRUE(waitFor(
        [&] { return hostErr().find("cannot take a connection: Too many open files") != std::string::npos; }, 5000))
        << m_hostErr;
    for (int fd : clients)
        ::close(fd);
    EXPECT_TRUE(waitFor([&] { return etagOf("LOG").size() == 8; }, 5000)) << "served again";
}

// Another local user reaches the loopback port too, but gets nothing: no
// answer, no line to a script.
TEST_F(ZevaHostTest, AnotherUsersClientGetsNothing) {
    if (!tolvane::test::canActAsNobody())
        GTEST_SKIP() << "needs root to act as nobody";
    const QString out = addScript("log", "LOG", "exec cat > OUT");
    startHost();
    const std::string etag = etagOf("LOG");
    ASSERT_FALSE(etag.empty());
    const QString forged = QString::fromStdString("POST ZEVA/1.3\\r\\nTargetETag: " + etag +
                                                  "\\r\\nTargetScript: LOG\\r\\nMessage: KTW2:forged\\r\\n\\r\\n");
    for (const QString& request :
         {QStringLiteral("LIST ZEVA/1.2\\r\\n\\r\\n"), QStringLiteral("STATUS ZEVA/1.3\\r\\n\\r\\n"), forged}) {
        // Status 0: connected, and the answer was empty (the connection
        // may be gone before the request is written: no SIGPIPE then).
        EXPECT_EQ(tolvane::test::asNobody("exec bash -c 'trap \"\" PIPE; exec 3<>/dev/tcp/127.0.0.1/21923 || exit 2; "
                                          "printf \"" +
                                          request +
                                          "\" >&3 2>/dev/null; r=$(cat <&3 2>/dev/null); "
                                          "[ -z \"$r\" ]'"),
                  0)
            << request.toStdString();
    }
    EXPECT_TRUE(waitFor(
        [&] { return hostErr().find("refusing connections from another user (uid") != std::string::npos; }, 5000))
        << m_hostErr;
    ASSERT_EQ(post(etag, "LOG", "mine"), "200 OK\r\n");
    ASSERT_TRUE(waitFor([&] { return readFile(out) == "mine\n"; }, 5000)) << readFile(out);
}

TEST_F(ZevaHostTest, EndSignalEndsTheScripts) {
    addScript("one", "ONE", "echo $$ > OUT; exec sleep 1000");
    const QString out = addScript("two", "TWO", "trap '' TERM; echo $$ > OUT; while :; do sleep 0.1; done");
    startHost();
    std::vector<pid_t> pids;
    for (const char* name : {"one", "two"}) {
        const QString path = m_dir.path() + "/" + name + ".out";
        ASSERT_TRUE(waitFor([&] { return readFile(path).find('\n') != std::string::npos; }, 5000));
        pids.push_back(std::stoi(readFile(path)));
    }
    ::kill(pid_t(m_host.process().processId()), SIGTERM);
    ASSERT_TRUE(m_host.process().waitForFinished(10000));
    EXPECT_EQ(m_host.process().exitCode(), 0);
    for (pid_t pid : pids)
        EXPECT_NE(::kill(pid, 0), 0) << pid << " still runs";
    EXPECT_FALSE(pellum_CheckVAziv());
}

// Another user's client that is gone before zeva-host looks at it leaves a
// socket without an owner, which the kernel reports as root's. Against
// zeva-host run as root that must not pass for root's own client: no POST
// reaches the script, no EXIT ends it, nobody is blamed by uid.
TEST_F(ZevaHostTest, AClientGoneBeforeItIsLookedAtGetsNothing) {
    if (!tolvane::test::canActAsNobody())
        GTEST_SKIP() << "needs root to act as nobody";
    const QString out = addScript("log", "LOG", "exec cat > OUT");
    startHost();
    const std::string etag = etagOf("LOG");
    ASSERT_FALSE(etag.empty());
    const QString postRequest =
        QString::fromStdString("POST ZEVA/1.3\\r\\nTargetETag: " + etag +
                               "\\r\\nTargetScript: LOG\\r\\nMessage: KTW2:forged\\r\\n\\r\\n\\r\\n\\r\\n\\r\\n");
    const QString exitRequest = QString::fromStdString("EXIT ZEVA/1.3\\r\\nTargetETag: " + etag + "\\r\\n\\r\\n");
    const pid_t host = pid_t(m_host.process().processId());
    for (const QString& request : {postRequest, exitRequest}) {
        // zeva-host stopped: the connections wait in its queue, closed by
        // their client before it takes them.
        ASSERT_EQ(::kill(host, SIGSTOP), 0);
        const int status = runAsNobody("quick-client", {"21923", "20", request});
        ASSERT_EQ(::kill(host, SIGCONT), 0);
        ASSERT_EQ(status, 0) << request.toStdString();
        // And as it happens in the open: closed right after the write.
        ASSERT_EQ(runAsNobody("quick-client", {"21923", "20", request}), 0) << request.toStdString();
    }
    EXPECT_TRUE(waitFor([&] { return hostErr().find("could not tell who connected") != std::string::npos; }, 5000))
        << m_hostErr;
    // The script still runs and got nothing; what zeva-host did with the
    // 80 connections is over once it answers a request of the user's.
    EXPECT_EQ(entries(list()), (std::vector<std::pair<std::string, std::string>>{{etag, "LOG"}}));
    EXPECT_EQ(property(etag, "LOG", "delivered"), "200 OK\r\ndelivered: 0\r\n");
    EXPECT_EQ(readFile(out), "");
    const std::string err = hostErr();
    EXPECT_EQ(err.find("uid 0"), std::string::npos) << err;
    EXPECT_EQ(err.find("ending log"), std::string::npos) << err;
}

// $XDG_CONFIG_HOME in a sticky folder that anyone may write, where another
// user made tolvane/ first: whatever the user's scripts/ inside holds, that
// user can swap it. zeva-host runs nothing from it and says how to fix it.
TEST_F(ZevaHostTest, AScriptsFolderUnderAnotherUsersFolderIsRefused) {
    if (!tolvane::test::canActAsNobody())
        GTEST_SKIP() << "needs root to act as nobody";
    const std::string sticky = m_dir.path().toStdString() + "/shared";
    const std::string theirs = sticky + "/tolvane";
    const std::string scripts = theirs + "/scripts";
    ASSERT_EQ(::mkdir(sticky.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNogroup), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(scripts.c_str(), 0700), 0);
    writeExecutable(scripts + "/mine", attack(), 0, 0);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", QString::fromStdString(sticky));
    m_host.process().setProcessEnvironment(env);
    ASSERT_TRUE(m_host.start("zeva-host", {})) << m_host.error().toStdString();
    EXPECT_TRUE(waitFor([&] { return hostErr().find("refusing the scripts folder") != std::string::npos; }, 5000))
        << m_hostErr;
    EXPECT_EQ(call([](char* r) { return pellum_LoadScript(kHost, "-", "mine", r); }), "404 Not Found\r\n");
    EXPECT_EQ(list(), "404 Not Found\r\n");
    const std::string err = hostErr();
    EXPECT_NE(err.find(theirs), std::string::npos) << "names the folder: " << err;
    EXPECT_NE(err.find("fix:"), std::string::npos) << err;
    m_host.stop();

    // Nor does it write a script there.
    QProcess enable;
    enable.setProcessEnvironment(env);
    enable.start(tolvane::test::binPath("zeva-host"), {"--enable", "notify"});
    ASSERT_TRUE(enable.waitForFinished(10000));
    EXPECT_EQ(enable.exitCode(), 1);
    const std::string enableErr = enable.readAllStandardError().toStdString();
    EXPECT_NE(enableErr.find(theirs + " belongs to another user"), std::string::npos) << enableErr;
    EXPECT_NE(enableErr.find("fix:"), std::string::npos) << enableErr;
    EXPECT_FALSE(QFile::exists(QString::fromStdString(scripts + "/notify")));
    EXPECT_FALSE(attacked());
}

// Without XDG_RUNTIME_DIR the marker lives in (TMPDIR)/tolvane-<uid>; another
// user made that folder first, mode 0700. zeva-host does not start, and
// names that user, even where it cannot so much as open the folder (as a
// user without root's right to read every folder: the case of every user
// but root).
TEST_F(ZevaHostTest, AnotherUsersMarkerFolderIsNamed) {
    if (!tolvane::test::canActAsNobody())
        GTEST_SKIP() << "needs root to act as nobody";
    const QString shared = m_dir.path() + "/shared";
    ASSERT_TRUE(QDir().mkdir(shared));
    ASSERT_EQ(::chmod(shared.toLocal8Bit().constData(), 01777), 0);
    ASSERT_EQ(::chmod(m_dir.path().toLocal8Bit().constData(), 0711), 0);
    const QString theirs = shared + "/tolvane-" + QString::number(::geteuid());
    ASSERT_EQ(tolvane::test::asNobody("mkdir -m 700 " + theirs), 0);
    struct Case {
        const char* name;
        QStringList dropped; // rights zeva-host runs without
    };
    const Case cases[] = {
        {"it can look into the folder", {}},
        {"it cannot open the folder", {"--bounding-set=-dac_override,-dac_read_search"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("XDG_RUNTIME_DIR");
        env.insert("TMPDIR", shared);
        QProcess host;
        host.setProcessEnvironment(env);
        host.start("setpriv", c.dropped + QStringList{tolvane::test::binPath("zeva-host"), "--scripts", m_scripts});
        ASSERT_TRUE(host.waitForFinished(10000));
        const std::string err = host.readAllStandardError().toStdString();
        EXPECT_EQ(host.exitCode(), 4) << err;
        EXPECT_NE(err.find("held by another user (uid 65534)"), std::string::npos) << err;
        EXPECT_NE(err.find("the folder " + theirs.toStdString() + " belongs to another user (nobody, uid 65534)"),
                  std::string::npos)
            << err;
    }
}

// The moment zeva-host opens the user's script to check it, another user's
// file is renamed over its name (as one who could write to the folder
// would): what was checked is what runs, so the user's script runs, or
// nothing does, never the other file.
TEST_F(ZevaHostTest, AScriptSwappedRightAfterItsCheckIsNeverRun) {
    if (!tolvane::test::canActAsNobody())
        GTEST_SKIP() << "needs root to act as nobody";
    const QString out = addScript("swapped", "SWAP", "echo ran >> OUT; exec cat > /dev/null");
    const std::string folder = m_scripts.toStdString();
    const std::string mine = readFile(m_scripts + "/swapped");
    int swapped = 0, ran = 0;
    // Puts the user's script back, and another user's file ready to take
    // its name once something opens it; start() then makes zeva-host start
    // it, and whatever ran is waited for. False when the script did not run.
    auto raced = [&](const std::function<std::string()>& start) {
        writeExecutable(folder + "/.mine", mine, 0, 0);
        EXPECT_EQ(::rename((folder + "/.mine").c_str(), (folder + "/swapped").c_str()), 0);
        writeExecutable(folder + "/.theirs", attack(), kNobody, kNogroup);
        const int watch = ::inotify_init1(IN_CLOEXEC);
        EXPECT_GE(::inotify_add_watch(watch, (folder + "/swapped").c_str(), IN_OPEN), 0);
        std::thread swapper([&] {
            pollfd p{watch, POLLIN, 0};
            if (::poll(&p, 1, 5000) == 1 && ::rename((folder + "/.theirs").c_str(), (folder + "/swapped").c_str()) == 0)
                ++swapped;
        });
        const std::string etag = start();
        swapper.join();
        ::close(watch);
        if (etag.empty())
            return false;
        // Ended only once it had its say: an end at once may come first.
        const bool said = waitFor([&] { return readFile(out).size() >= std::size_t(ran + 1) * 4; }, 2000);
        ran += said;
        return said;
    };
    // At zeva-host's start.
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(raced([&] {
            startHost();
            return etagOf("SWAP");
        })) << "start "
            << i;
        m_host.stop();
    }
    // At LOAD.
    startHost();
    for (int i = 0; i < 20; ++i) {
        std::string etag;
        EXPECT_TRUE(raced([&] {
            const auto e = entries(call([](char* r) { return pellum_LoadScript(kHost, "-", "swapped", r); }));
            return etag = e.empty() ? std::string() : e[0].first;
        })) << "load "
            << i;
        call([&](char* r) { return pellum_EndScript(kHost, etag.c_str(), r); });
    }
    EXPECT_EQ(swapped, 25);
    std::string everyTime;
    for (int i = 0; i < 25; ++i)
        everyTime += "ran\n";
    EXPECT_EQ(readFile(out), everyTime) << "the user's script ran each time";
    QThread::msleep(300);
    EXPECT_FALSE(attacked()) << "another user's file ran";
}

// Between a script's exit and its restart, another user's file takes its
// place, or the folder above becomes another user's (who can then put a
// scripts folder of their own there): the restart runs nothing.
TEST_F(ZevaHostTest, ARestartChecksTheScriptAndItsFoldersAgain) {
    if (!tolvane::test::canActAsNobody())
        GTEST_SKIP() << "needs root to act as nobody";
    struct Case {
        const char* name;
        void (*takeOver)(const std::string& dir, const std::string& scripts, const std::string& attack);
        const char* refusal;
    };
    const Case cases[] = {
        {"file",
         [](const std::string&, const std::string& scripts, const std::string& attack) {
             writeExecutable(scripts + "/.new", attack, kNobody, kNogroup);
             ASSERT_EQ(::rename((scripts + "/.new").c_str(), (scripts + "/crash").c_str()), 0);
         },
         "refusing the script crash"},
        {"folder_above",
         [](const std::string& dir, const std::string& scripts, const std::string& attack) {
             ASSERT_EQ(::chown(dir.c_str(), kNobody, kNogroup), 0);
             ASSERT_EQ(::rename(scripts.c_str(), (scripts + ".mine").c_str()), 0);
             ASSERT_EQ(::mkdir(scripts.c_str(), 0700), 0);
             ASSERT_EQ(::chown(scripts.c_str(), kNobody, kNogroup), 0);
             writeExecutable(scripts + "/crash", attack, kNobody, kNogroup);
         },
         "refusing the scripts folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        m_scripts = dir.path() + "/scripts";
        ASSERT_TRUE(QDir().mkdir(m_scripts));
        ::chmod(m_scripts.toLocal8Bit().constData(), 0700);
        const QString ran = dir.path() + "/crash.ran";
        writeExecutable(m_scripts.toStdString() + "/crash",
                        "#!/bin/sh\necho ran >> " + ran.toStdString() + "\nexit 1\n", 0, 0);
        m_hostErr.clear();
        startHost();
        ASSERT_TRUE(waitFor([&] { return hostErr().find("crash exited with status 1") != std::string::npos; }, 5000))
            << m_hostErr;
        const std::string attackText = "#!/bin/sh\necho ran > " + dir.path().toStdString() + "/ATTACK\nexit 0\n";
        c.takeOver(dir.path().toStdString(), m_scripts.toStdString(), attackText);
        EXPECT_TRUE(waitFor(
            [&] { return hostErr().find("cannot start crash again: " + std::string(c.refusal)) != std::string::npos; },
            5000))
            << m_hostErr;
        QThread::msleep(300);
        EXPECT_FALSE(QFile::exists(dir.path() + "/ATTACK"));
        EXPECT_EQ(readFile(ran), "ran\n") << "it ran once, before the take-over";
        EXPECT_EQ(entries(list()).size(), 1u) << "it waits to be started again";
        m_host.stop();
        ::chown(dir.path().toLocal8Bit().constData(), 0, 0);
    }
}

TEST_F(ZevaHostTest, ControlCharactersOfScriptOutputAreShownAsText) {
    addScript("esc", "ESC", "printf 'title\\033]0;owned\\007 clear\\033[2J\\n'; exec cat > /dev/null");
    startHost();
    EXPECT_TRUE(waitFor(
        [&] { return hostErr().find("esc: title\\x1b]0;owned\\x07 clear\\x1b[2J\n") != std::string::npos; }, 5000))
        << m_hostErr;
    EXPECT_EQ(m_hostErr.find('\x1b'), std::string::npos);
    EXPECT_EQ(m_hostErr.find('\x07'), std::string::npos);
}

// What a script started ends with it: on EXIT and on zeva-host's end, its
// process group gets SIGTERM, and what ignores that gets SIGKILL after 3 s.
TEST_F(ZevaHostTest, EndingAScriptEndsWhatItStarted) {
    // A child that goes on SIGTERM, and one that ignores it. The second
    // writes its pid only once its trap is set, so the test never ends it
    // before it ignores SIGTERM.
    const QString body = "sleep 1000 & echo $! > OUT; sh -c 'trap \"\" TERM; echo $$ >> OUT; exec sleep 1001' & "
                         "exec cat > /dev/null";
    const QString byExit = addScript("byexit", "BYEXIT", body);
    const QString byEnd = addScript("byend", "BYEND", body);
    startHost();
    auto children = [&](const QString& out) {
        std::vector<pid_t> pids;
        for (const QByteArray& line : QByteArray::fromStdString(readFile(out)).split('\n'))
            if (!line.isEmpty())
                pids.push_back(line.toInt());
        return pids;
    };
    ASSERT_TRUE(waitFor([&] { return children(byExit).size() == 2 && children(byEnd).size() == 2; }, 5000));
    for (pid_t pid : children(byExit))
        ASSERT_TRUE(alive(pid));

    ASSERT_EQ(call([&](char* r) { return pellum_EndScript(kHost, etagOf("BYEXIT").c_str(), r); }), "200 OK\r\n");
    const std::vector<pid_t> first = children(byExit);
    EXPECT_TRUE(waitFor([&] { return !alive(first[0]); }, 2000)) << "SIGTERM to the group";
    EXPECT_TRUE(alive(first[1])) << "it ignores SIGTERM: still there before the 3 s";
    EXPECT_TRUE(waitFor([&] { return !alive(first[1]); }, 6000)) << "SIGKILL to the group";
    EXPECT_FALSE(entries(list()).empty()) << "the other script runs on";

    ::kill(pid_t(m_host.process().processId()), SIGTERM);
    ASSERT_TRUE(m_host.process().waitForFinished(10000));
    EXPECT_EQ(m_host.process().exitCode(), 0);
    // SIGKILL was sent before zeva-host ended; its work takes a moment.
    for (pid_t pid : children(byEnd))
        EXPECT_TRUE(waitFor([&] { return !alive(pid); }, 2000)) << pid << " still runs";
}

// A child a script started in a session of its own (setsid), that ignores
// SIGTERM, ends with its script all the same, within the 3 s grace (and a
// second to spare): when EXIT ends the script, when the script exits by
// itself, and when zeva-host itself is ended.
TEST_F(ZevaHostTest, WhatAScriptStartedInASessionOfItsOwnEndsWithIt) {
    enum class End { Exit, ByItself, HostTerm };
    struct Case {
        const char* name;
        End end;
        const char* then; // what the script does after starting the child
    };
    const Case cases[] = {
        {"EXIT", End::Exit, "exec cat > /dev/null"},
        {"it exits by itself", End::ByItself, "sleep 0.2; exit 78"},
        {"zeva-host ends", End::HostTerm, "exec cat > /dev/null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(m_dir.path() + "/lone.out");
        // The child writes its pid only once it ignores SIGTERM.
        const QString out = addScript(
            "lone", "LONE", "setsid sh -c 'trap \"\" TERM; echo $$ > OUT; exec sleep 1000' & " + QString(c.then));
        m_hostErr.clear();
        startHost();
        ASSERT_TRUE(waitFor([&] { return readFile(out).find('\n') != std::string::npos; }, 5000)) << hostErr();
        const pid_t child = std::stoi(readFile(out));
        ASSERT_TRUE(alive(child));
        QElapsedTimer since;
        since.start();
        switch (c.end) {
        case End::Exit:
            EXPECT_EQ(call([&](char* r) { return pellum_EndScript(kHost, etagOf("LONE").c_str(), r); }), "200 OK\r\n");
            break;
        case End::ByItself: break;
        case End::HostTerm:
            ::kill(pid_t(m_host.process().processId()), SIGTERM);
            EXPECT_TRUE(m_host.process().waitForFinished(10000));
            EXPECT_EQ(m_host.process().exitCode(), 0);
            break;
        }
        EXPECT_TRUE(waitFor([&] { return !alive(child); }, 4000 - int(since.elapsed()))) << child << " still runs";
        if (alive(child))
            ::kill(child, SIGKILL);
        m_host.stop();
    }
}

// ETags come from the kernel's random source: two runs with the same
// scripts, started within the same second, share none, and no run's ETags
// follow one another by a fixed step.
TEST_F(ZevaHostTest, ETagsDifferFromRunToRun) {
    for (const char* name : {"a", "b", "c", "d"})
        addScript(name, "", "exec cat > /dev/null");
    std::set<std::string> seen;
    for (int run = 0; run < 2; ++run) {
        startHost();
        const auto e = entries(list());
        ASSERT_EQ(e.size(), 4u);
        std::set<long long> steps;
        for (std::size_t i = 0; i < e.size(); ++i) {
            EXPECT_TRUE(seen.insert(e[i].first).second) << e[i].first << " came again";
            if (i > 0)
                steps.insert(std::stoll(e[i].first, nullptr, 16) - std::stoll(e[i - 1].first, nullptr, 16));
        }
        EXPECT_GT(steps.size(), 1u);
        m_host.stop();
    }
}

// One host with a script of each kind: --status tells each one's state
// and why; LOAD says why it cannot start one; a script that keeps ending
// at once is given up (README: within 1 s of its start, 4 times in a row),
// said once, and LOAD starts it afresh.
TEST_F(ZevaHostTest, StatusTellsEachScriptsStateAndWhy) {
    addScript("good", "GOOD", "exec cat > /dev/null");
    const QString starts = addScript("crash", "CRASH", "echo x >> OUT; exit 3");
    addScript("notexec", "", "exec cat > /dev/null");
    QFile::setPermissions(m_scripts + "/notexec", QFile::ReadOwner | QFile::WriteOwner);
    writeExecutable(m_scripts.toStdString() + "/nointerp", "#!/usr/bin/python-none\nprint('hi')\n", ::geteuid(),
                    ::getegid());
    writeExecutable(m_scripts.toStdString() + "/envless", "#!/usr/bin/env python-none -u\nprint('hi')\n", ::geteuid(),
                    ::getegid());
    addScript("open", "", "exec cat > /dev/null");
    ::chmod((m_scripts + "/open").toLocal8Bit().constData(), 0707);
    startHost();
    const std::string notexecWhy = "skipped: not executable; chmod u+x " + m_scripts.toStdString() + "/notexec";
    const std::string nointerpWhy = "cannot run: /usr/bin/python-none not found, named by the first line";
    EXPECT_TRUE(waitFor(
        [&] {
            const std::string err = hostErr();
            return err.find("notexec " + notexecWhy + "\n") != std::string::npos &&
                   err.find("nointerp " + nointerpWhy + "\n") != std::string::npos;
        },
        5000))
        << m_hostErr;
    EXPECT_EQ(call([](char* r) { return pellum_LoadScript(kHost, "-", "notexec", r); }),
              "404 Not Found\r\nReason: " + notexecWhy + "\r\n");
    EXPECT_EQ(call([](char* r) { return pellum_LoadScript(kHost, "-", "nointerp", r); }),
              "404 Not Found\r\nReason: " + nointerpWhy + "\r\n");

    // 1 + 2 + 4 s of back-off between the four starts.
    StatusRun status;
    EXPECT_TRUE(waitFor(
        [&] {
            status = runStatus();
            return status.row("crash").value(kState) == "failed";
        },
        20000))
        << status.out << status.err << hostErr();
    EXPECT_EQ(status.exitCode, 0) << status.err;
    struct Case {
        const char* name;
        const char* code;
        const char* state;
        const char* lastExit;
        std::string reason;
    };
    const Case cases[] = {
        {"good", "GOOD", "running", "-", "-"},
        {"crash", "CRASH", "failed", "status 3", "it ended within 1 s of its start 4 times in a row"},
        {"notexec", "-", "skipped", "-", notexecWhy.substr(std::string("skipped: ").size())},
        {"nointerp", "-", "cannot run", "-", nointerpWhy.substr(std::string("cannot run: ").size())},
        {"envless", "-", "cannot run", "-",
         "python-none not found on PATH, named by the first line (for /usr/bin/env)"},
        {"open", "-", "refused", "-",
         "the file " + m_scripts.toStdString() + "/open can be written by other users (mode 0707); fix: chmod go-w " +
             m_scripts.toStdString() + "/open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QStringList row = status.row(c.name);
        ASSERT_EQ(row.size(), 10) << status.out;
        EXPECT_EQ(row[kCode], c.code);
        EXPECT_EQ(row[kState], c.state);
        EXPECT_EQ(row[kLastExit], c.lastExit);
        EXPECT_EQ(row[kReason].toStdString(), c.reason);
        const bool listed = std::string(c.code) != "-";
        EXPECT_EQ(row[kEtag].size(), listed ? 8 : 1) << row[kEtag].toStdString();
    }
    const QStringList good = status.row("good");
    EXPECT_EQ(good[kPid].toStdString(), property(etagOf("GOOD"), "GOOD", "pid").substr(13, good[kPid].size()));
    EXPECT_EQ(status.row("crash")[kRestarts], "3");
    EXPECT_EQ(status.row("crash")[kPid], "-");

    // Given up, not started again: four starts, and it is said once.
    QThread::msleep(1500);
    EXPECT_EQ(readFile(starts), "x\nx\nx\nx\n");
    const std::string err = hostErr();
    const std::string failed = "crash exited with status 3; failed: ";
    EXPECT_NE(err.find(failed), std::string::npos) << err;
    EXPECT_EQ(err.find(failed), err.rfind(failed)) << err;

    // Stopped by a signal: paused, until it goes on.
    const pid_t goodPid = good[kPid].toInt();
    ASSERT_GT(goodPid, 0);
    ASSERT_EQ(::kill(goodPid, SIGSTOP), 0);
    EXPECT_TRUE(waitFor([&] { return runStatus().row("good").value(kState) == "paused"; }, 5000));
    ASSERT_EQ(::kill(goodPid, SIGCONT), 0);
    EXPECT_TRUE(waitFor([&] { return runStatus().row("good").value(kState) == "running"; }, 5000));

    // LOAD starts the failed one afresh, under its ETag.
    const std::string etag = status.row("crash")[kEtag].toStdString();
    EXPECT_EQ(call([](char* r) { return pellum_LoadScript(kHost, "-", "crash", r); }),
              "200 OK\r\nETag: " + etag + ",CRASH\r\n");
    EXPECT_TRUE(waitFor([&] { return readFile(starts) == "x\nx\nx\nx\nx\n"; }, 5000)) << readFile(starts);
    EXPECT_TRUE(waitFor([&] { return runStatus().row("crash").value(kState).startsWith("restarting in "); }, 5000))
        << runStatus().out;

    // A skipped file that is gone is no longer told of once LOAD finds it gone.
    ASSERT_TRUE(QFile::remove(m_scripts + "/notexec"));
    EXPECT_EQ(call([](char* r) { return pellum_LoadScript(kHost, "-", "notexec", r); }), "404 Not Found\r\n");
    const StatusRun after = runStatus();
    EXPECT_TRUE(after.row("notexec").isEmpty()) << after.out;
    EXPECT_EQ(after.row("nointerp").value(kState), "cannot run") << after.out;
}

// The interpreter a script's "#!" line names, made by another user: in a
// folder of theirs in a shared folder, or found first on PATH by env. It
// never runs; --status and the log say why and how to fix it. A clean
// "#!/usr/bin/env sh" runs.
TEST_F(ZevaHostTest, AnInterpreterAnotherUserCanChangeNeverRuns) {
    if (!tolvane::test::canActAsNobody())
        GTEST_SKIP() << "needs root to act as nobody";
    const std::string shared = m_dir.path().toStdString() + "/shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(m_dir.path().toLocal8Bit().constData(), 0711), 0);
    // What another user would have run: it leaves ATTACK beside the scripts.
    const QString planted = QString::fromStdString(attack());
    ASSERT_EQ(tolvane::test::asNobody("cd " + QString::fromStdString(shared) + " && mkdir tools bin && printf %s " +
                                      tolvane::test::shellWord(planted) +
                                      " > tools/python3 && cp tools/python3 bin/python3 && chmod 755 tools/python3 "
                                      "bin/python3"),
              0);
    const std::string systemPath = "/usr/local/bin:/usr/bin:/bin";
    struct Case {
        const char* name;
        std::string firstLine, path;
        const char* state;
        std::string reason; // a part of it
    };
    const Case cases[] = {
        {"their folder holds the interpreter", "#!" + shared + "/tools/python3", systemPath, "cannot run",
         shared + "/tools/python3, named by the first line: the folder " + shared +
             "/tools belongs to another user (nobody, uid 65534); fix: have root move it away"},
        {"their folder first on PATH", "#!/usr/bin/env python3", shared + "/bin:" + systemPath, "cannot run",
         "python3 on PATH is " + shared + "/bin/python3, named by the first line (for /usr/bin/env): the folder " +
             shared + "/bin belongs to another user"},
        {"env sh on a clean PATH", "#!/usr/bin/env sh", systemPath, "running", "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeExecutable(m_scripts.toStdString() + "/tool", c.firstLine + "\nexec cat > /dev/null\n", ::geteuid(),
                        ::getegid());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PATH", QString::fromStdString(c.path));
        m_host.process().setProcessEnvironment(env);
        m_hostErr.clear();
        startHost();
        StatusRun status;
        EXPECT_TRUE(waitFor(
            [&] {
                status = runStatus();
                return status.row("tool").value(kState) == c.state;
            },
            5000))
            << status.out << hostErr();
        EXPECT_NE(status.row("tool").value(kReason).toStdString().find(c.reason), std::string::npos) << status.out;
        if (std::string(c.state) != "running") {
            EXPECT_NE(hostErr().find("tool cannot run: " + c.reason), std::string::npos) << m_hostErr;
        }
        QThread::msleep(200);
        EXPECT_FALSE(attacked());
        m_host.stop();
    }
}

// --status against no host, and against what is not zeva-host: a clear
// line and a status that is not 0, within seconds.
TEST_F(ZevaHostTest, StatusWithoutAHostSaysSo) {
    StatusRun none = runStatus();
    EXPECT_EQ(none.exitCode, 1) << none.err;
    EXPECT_NE(none.err.find("no zeva-host runs (nothing listens on 127.0.0.1:21923)"), std::string::npos) << none.err;
    EXPECT_EQ(none.out, "");

    struct Case {
        const char* name;
        const char* answer; // nullptr: the connection is never answered
        const char* says;
    };
    const Case cases[] = {
        {"another ZEVA server", "400 Bad Request\r\n",
         "is not a zeva-host that tells its status (the answer 400 Bad Request)"},
        {"a server that never answers", nullptr, "did not answer in full within 5 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        // Unanswered, the connection waits in the queue.
        ASSERT_TRUE(c.answer ? server.start({ServerScript::Action::Reply, {c.answer}}) : server.listen())
            << server.error();
        const StatusRun r = runStatus();
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        if (c.answer) {
            EXPECT_EQ(server.waitForRequests(1), std::vector<std::string>{"STATUS ZEVA/1.3\r\n\r\n"});
        }
    }
}

// Another user's listener on the port: --status connects, finds it is not
// the user's, and sends it nothing.
TEST_F(ZevaHostTest, StatusAsksNoOtherUsersListener) {
    std::string why;
    if (!ForeignUser::available(&why))
        GTEST_SKIP() << why;
    ForeignUser nobody;
    ASSERT_TRUE(nobody.start({"--listen", "127.0.0.1"})) << nobody.error();
    const StatusRun status = runStatus();
    EXPECT_TRUE(nobody.command("accepted", "accepted 1")) << "--status did not connect";
    EXPECT_EQ(nobody.finish(), "") << "the listener got bytes";
    EXPECT_EQ(status.exitCode, 4) << status.err;
    EXPECT_EQ(status.err, "zeva-host: 127.0.0.1:21923 is not served by a process of yours; not asking it\n");
    EXPECT_EQ(status.out, "");
}

// The script "notify" names no path: it finds zeva-notify when it starts,
// beside the zeva-host that runs it (ZEVA_HOST_DIR), then on PATH; without
// one it says how to fix that and is marked failed, not restarted.
TEST_F(ZevaHostTest, TheNotifyScriptFindsZevaNotifyWhenItStarts) {
    QProcess enable;
    enable.start(tolvane::test::binPath("zeva-host"), {"--enable", "notify", "--scripts", m_scripts});
    ASSERT_TRUE(enable.waitForFinished(10000));
    ASSERT_EQ(enable.exitCode(), 0) << enable.readAllStandardError().toStdString();
    const QString wrapper = m_scripts + "/notify";
    EXPECT_EQ(readFile(wrapper).find(tolvane::test::binPath("").toStdString()), std::string::npos)
        << "names no install path: " << readFile(wrapper);

    // Fake zeva-notify programs that say where they lie.
    const QString beside = m_dir.path() + "/lib", onPath = m_dir.path() + "/bin", empty = m_dir.path() + "/empty";
    for (const QString& dir : {beside, onPath, empty})
        ASSERT_TRUE(QDir().mkpath(dir));
    const QString out = m_dir.path() + "/notify.out";
    for (const QString& dir : {beside, onPath})
        writeExecutable((dir + "/zeva-notify").toStdString(),
                        "#!/bin/sh\necho \"" + dir.toStdString() + "\" > " + out.toStdString() + "\nexec /bin/cat\n",
                        ::geteuid(), ::getegid());

    struct Case {
        const char* name;
        QString hostDir, path;
        int exitCode;
        QString ranFrom; // empty: none ran
    };
    const Case cases[] = {
        {"beside zeva-host first", beside, onPath, 0, beside},
        {"on PATH only", empty, onPath, 0, onPath},
        {"no ZEVA_HOST_DIR, on PATH", QString(), onPath, 0, onPath},
        {"missing", empty, empty, 78, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(out);
        QProcessEnvironment env;
        env.insert("PATH", c.path);
        if (!c.hostDir.isNull())
            env.insert("ZEVA_HOST_DIR", c.hostDir);
        QProcess run;
        run.setProcessEnvironment(env);
        run.start(wrapper, {});
        ASSERT_TRUE(run.waitForStarted(5000));
        run.closeWriteChannel(); // the fake's cat ends at once
        ASSERT_TRUE(run.waitForFinished(5000));
        EXPECT_EQ(run.exitCode(), c.exitCode);
        EXPECT_EQ(QString::fromStdString(readFile(out)).trimmed(), c.ranFrom);
        const std::string err = run.readAllStandardError().toStdString();
        if (c.ranFrom.isEmpty()) {
            EXPECT_EQ(err, "zeva-notify not found beside zeva-host nor on PATH; install the tolvane package, or run "
                           "zeva-host --enable notify again from where zeva-notify is\n");
        }
    }

    // Through a zeva-host of its own folder: it tells the script where it
    // lies; without zeva-notify there or on PATH the script fails once.
    const QString hostDir = m_dir.path() + "/host";
    ASSERT_TRUE(QDir().mkpath(hostDir));
    ASSERT_TRUE(QFile::copy(tolvane::test::binPath("zeva-host"), hostDir + "/zeva-host"));
    tolvane::test::EnvOverride binDir("TOLVANE_BIN_DIR", hostDir.toLocal8Bit().constData());
    tolvane::test::EnvOverride path("PATH", (empty + ":/usr/bin:/bin").toLocal8Bit().constData());
    QFile::remove(out);
    startHost();
    EXPECT_TRUE(waitFor([&] { return runStatus().row("notify").value(kState) == "failed"; }, 10000))
        << runStatus().out << hostErr();
    const QStringList row = runStatus().row("notify");
    EXPECT_EQ(row.value(kLastExit), "status 78");
    EXPECT_EQ(row.value(kReason), "it exited with status 78: it cannot run as it is set up (its output says why)");
    EXPECT_EQ(row.value(kRestarts), "0");
    const std::string err = hostErr();
    EXPECT_NE(err.find("notify: zeva-notify not found beside zeva-host nor on PATH"), std::string::npos) << err;
    m_host.stop();

    writeExecutable((hostDir + "/zeva-notify").toStdString(),
                    "#!/bin/sh\necho \"$0\" > " + out.toStdString() + "\nexec /bin/cat\n", ::geteuid(), ::getegid());
    startHost();
    EXPECT_TRUE(waitFor([&] { return readFile(out) == (hostDir + "/zeva-notify\n").toStdString(); }, 5000))
        << readFile(out) << hostErr();
    m_host.stop();

    // zeva-host run from a folder that another user can write, who put a
    // zeva-notify of theirs beside it: it never runs, --status names it.
    if (!tolvane::test::canActAsNobody())
        return;
    const QString shared = m_dir.path() + "/shared-host";
    ASSERT_TRUE(QDir().mkpath(shared));
    ASSERT_EQ(::chmod(shared.toLocal8Bit().constData(), 0777), 0);
    ASSERT_EQ(::chmod(m_dir.path().toLocal8Bit().constData(), 0711), 0);
    ASSERT_TRUE(QFile::copy(tolvane::test::binPath("zeva-host"), shared + "/zeva-host"));
    ASSERT_EQ(tolvane::test::asNobody("printf %s " + tolvane::test::shellWord(QString::fromStdString(attack())) +
                                      " > " + shared + "/zeva-notify && chmod 755 " + shared + "/zeva-notify"),
              0);
    tolvane::test::EnvOverride sharedDir("TOLVANE_BIN_DIR", shared.toLocal8Bit().constData());
    m_hostErr.clear();
    startHost();
    StatusRun status;
    EXPECT_TRUE(waitFor(
        [&] {
            status = runStatus();
            return status.row("notify").value(kState) == "cannot run";
        },
        10000))
        << status.out << hostErr();
    EXPECT_EQ(status.row("notify").value(kReason).toStdString(),
              "zeva-notify beside zeva-host: the folder " + shared.toStdString() +
                  " can be written by other users (mode 0777); fix: chmod go-w " + shared.toStdString());
    QThread::msleep(300);
    EXPECT_FALSE(attacked()) << "the planted zeva-notify ran";
}

} // namespace
