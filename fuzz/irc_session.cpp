// Lines from a hostile server into one IRC session, one input line a
// server line; an empty input line drops the connection and connects
// again. At the end the connection drops once more and the server welcomes
// the session, so the channels it kept are joined again.
// Every line the session sends is checked: none may hold CR, LF or NUL or
// pass 510 bytes, and a JOIN names only channels a server can take: never
// "0" (which parts every channel), an empty name, or one with a control
// character. Nor does the session keep such a name among its channels.

#include "FuzzSupport.h"

#include "IrcMessage.h"
#include "IrcSession.h"

using namespace irc;

namespace {

constexpr qint64 kWall = 1'800'000'000'000;

void checkSent(const QByteArray& line, const Codec& codec) {
    const QString text = codec.decode(line);
    // FUZZ_TRACE=1 shows what the session sends, for reading a finding.
    static const bool trace = qEnvironmentVariableIsSet("FUZZ_TRACE");
    if (trace)
        std::fprintf(stderr, "> %s\n", qPrintable(fuzz::visible(text)));
    FUZZ_CHECK(!line.contains('\r') && !line.contains('\n') && !line.contains('\0'), fuzz::visible(text));
    FUZZ_CHECK(line.size() <= 510, text.left(80));
    const IrcMessage m = IrcMessage::parse(text);
    if (m.command != QLatin1String("JOIN"))
        return;
    FUZZ_CHECK(!m.params.isEmpty(), text);
    for (const QString& channel : m.param(0).split(QLatin1Char(','))) {
        FUZZ_CHECK(!channel.isEmpty(), fuzz::visible(text));
        FUZZ_CHECK(channel != QLatin1String("0"), fuzz::visible(text));
        FUZZ_CHECK(!fuzz::hasControl(channel), fuzz::visible(text));
    }
}

struct Driver {
    ServerConfig config;
    IrcSession s;
    Codec codec;
    qint64 now = 1000;

    explicit Driver(const ServerConfig& c) : config(c), s(c, Timing(), 7), codec(c.charset) {
        s.setNonceSource([] { return QByteArray("fuzznonce"); });
        // SCRAM's key is handed back at once: deriving it here would spend
        // the run in PBKDF2.
        s.setDerivationsApart(true);
        connect();
    }
    void connect() {
        s.connecting(QStringLiteral("irc.test:6667"));
        s.connected(now, kWall + now, false);
        drain();
    }
    // What the session keeps as channels is what it joins again.
    void checkKept() const {
        for (const QString& channel : s.wantedChannels() + s.channels()) {
            FUZZ_CHECK(!channel.isEmpty() && channel != QLatin1String("0"), fuzz::visible(channel));
            FUZZ_CHECK(!fuzz::hasControl(channel) && !channel.contains(QLatin1Char(',')) &&
                           !channel.contains(QLatin1Char(' ')),
                       fuzz::visible(channel));
        }
    }
    void reconnect(const QString& why) {
        s.ended(why, now);
        s.reconnecting(0);
        connect();
    }
    void drain() {
        for (int round = 0; round < 4; ++round) {
            for (const QByteArray& l : s.takeUrgent() + s.takeSendable(now))
                checkSent(l, codec);
            if (auto d = s.takeDerivation())
                s.keyDerived(d->ticket, QByteArray(64, 'k'));
            else
                break;
        }
        s.takeEvents();
        (void)s.takeSts();
        checkKept();
        if (s.wantsClose())
            reconnect(QStringLiteral("closed"));
    }
    void in(QByteArray line) {
        if (line.endsWith('\r'))
            line.chop(1);
        s.receive(line, now);
        now += 100;
        drain();
    }
    void pass(qint64 ms) {
        now += ms;
        s.tick(now);
        drain();
    }
};

ServerConfig config() {
    ServerConfig c;
    c.name = QStringLiteral("net");
    c.host = QStringLiteral("irc.test");
    c.nick = QStringLiteral("me");
    c.user = QStringLiteral("me");
    c.realname = QStringLiteral("Real");
    c.channels = {QStringLiteral("#a"), QStringLiteral("#keyed")};
    c.channelKeys.insert(QStringLiteral("#keyed"), QStringLiteral("sesame"));
    c.saslUser = QStringLiteral("me");
    c.saslPassword = QStringLiteral("secret");
    c.saslRequired = false; // a server without SASL still registers
    return c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ensureApp();
    Driver d(config());
    for (const QByteArray& line : fuzz::lines(data, size)) {
        if (line.isEmpty() || line == "\r")
            d.reconnect(QStringLiteral("dropped"));
        else
            d.in(line);
    }
    d.pass(1000);
    // What the session kept is joined again after the next welcome.
    d.reconnect(QStringLiteral("dropped"));
    d.in(":irc.test 001 " + d.s.nick().toUtf8() + " :Welcome");
    for (int i = 0; i < 40 && (d.s.queuedLines() > 0 || d.s.nextSendInMs(d.now) >= 0); ++i)
        d.pass(2000);
    return 0;
}
