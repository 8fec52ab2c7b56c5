/*
 * Keeps a table from lower-cased host to port and expiry, filled from the file once at
 * construction and written back whole after every change made by set. load opens the folder and
 * the file through the trust checks and drops expired, malformed and out-of-range lines. It then
 * caps the count at MaxPolicies by keeping the latest expiries. set changes the table and calls
 * save, which prunes expired entries and replaces the file. Each read or write problem goes
 * through fail into m_error and the reporter, and a successful save clears it.
 */
#include "StsPolicies.h"

#include "Trust.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace irc {
namespace {

// Read cap of 1 MiB: bytes past it are never read.
constexpr qint64 MaxFileBytes = 1 << 20;
// Ten years of 365 days, 315360000 s: set clamps longer durations to it, and load drops lines
// expiring farther ahead.
constexpr qint64 MaxDurationS = qint64(10) * 365 * 86400;

QString errnoText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

QString text(const std::string& s) { return QFile::decodeName(QByteArray::fromStdString(s)); }

// Space, newline, CR or NUL in a host would break the one-line, space-separated record that save
// writes and load splits.
bool isHostWord(const QString& host) {
    return !host.isEmpty() && host.size() <= 255 && !host.contains(QLatin1Char(' ')) &&
           !host.contains(QLatin1Char('\n')) && !host.contains(QLatin1Char('\r')) && !host.contains(QChar(0));
}

} // namespace

// Empty when no state folder is known, which the constructor turns into a memory-only table.
QString StsPolicies::defaultPath() {
    const std::string state = trust::UserFolders::current().stateHome;
    return state.empty() ? QString() : text(state) + QStringLiteral("/tolvane/sts");
}

// A negative nowS means the wall clock; it only decides which lines load drops as expired.
StsPolicies::StsPolicies(const QString& path, qint64 nowS, Reporter report)
    : m_path(path), m_report(std::move(report)) {
    if (m_path.isEmpty())
        return;
    load(nowS >= 0 ? nowS : QDateTime::currentSecsSinceEpoch());
}

// Only the latest failure is kept, and the reporter hears each one, repeats included.
void StsPolicies::fail(const QString& what) {
    m_error = QStringLiteral("STS policies %1: %2").arg(m_path, what);
    if (m_report)
        m_report(m_error);
}

// The folder, made 0700 when missing, and every folder above it, as the
// trust rules have them: one that others may write to could swap the file
// under us. Open (to the user too, which root's checks would pass over),
// or why not.
trust::Fd StsPolicies::folder(QString& why) const {
    // The absolute folder of m_path, so a relative path resolves against the working folder.
    trust::Fd dir = trust::makeFolder(QFile::encodeName(QFileInfo(m_path).absolutePath()).toStdString());
    switch (dir.state()) {
    case trust::Fd::State::Open: break;
    case trust::Fd::State::Refused:
        why = QStringLiteral("its folder is refused: %1").arg(text(dir.refusal().explain()));
        return trust::Fd();
    case trust::Fd::State::Missing:
    case trust::Fd::State::Failed:
        why = QStringLiteral("cannot make or open its folder %1: %2").arg(text(dir.path()), errnoText(dir.error()));
        return trust::Fd();
    }
    struct stat st {};
    // Read and search to open the file, write to create and rename the replacement in save; a
    // failed fstat leaves st zeroed, so the text shows no bits.
    if (::fstat(dir.fd(), &st) != 0 || (st.st_mode & S_IRWXU) != S_IRWXU) {
        why = QStringLiteral("its folder is not open to you (mode %1)").arg(text(trust::modeText(st.st_mode)));
        return trust::Fd();
    }
    return dir;
}

void StsPolicies::load(qint64 nowS) {
    QString why;
    const trust::Fd dir = folder(why);
    if (!dir.isOpen()) {
        fail(why);
        return;
    }
    // Not through a symlink, and never blocking on a FIFO put in its place.
    trust::Fd file = trust::openFile(dir, QFile::encodeName(QFileInfo(m_path).fileName()).toStdString());
    switch (file.state()) {
    case trust::Fd::State::Open: break;
    // An absent file leaves the table empty and m_error untouched.
    case trust::Fd::State::Missing: return; // none yet is no failure
    case trust::Fd::State::Refused: fail(QStringLiteral("not read: %1").arg(text(file.refusal().explain()))); return;
    case trust::Fd::State::Failed: fail(QStringLiteral("cannot read it: %1").arg(errnoText(file.error()))); return;
    }
    struct stat st {};
    ::fstat(file.fd(), &st);
    QFile f;
    // DontCloseHandle: QFile must not close the descriptor that file still holds.
    if (!f.open(file.fd(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        fail(QStringLiteral("cannot read it"));
        return;
    }
    // A longer file is cut mid-line; that last line usually fails the three-word test below.
    const QByteArray content = f.read(MaxFileBytes);
    // Only a warning: parsing of the part that was read goes on.
    if (st.st_size > MaxFileBytes)
        fail(QStringLiteral("is larger than 1 MiB; only its first part is read"));
    // Expired and broken lines go first; only then is the number bounded,
    // keeping the policies that hold longest.
    QList<std::pair<QString, Policy>> kept;
    // simplified() collapses runs of blanks, so "  a.b   6697  5000 " gives three words; an empty
    // line gives one and is skipped.
    for (const QByteArray& line : content.split('\n')) {
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.size() != 3)
            continue;
        bool okPort = false, okExpiry = false;
        const int port = words[1].toInt(&okPort);
        const qint64 expires = words[2].toLongLong(&okExpiry);
        const QString host = QString::fromUtf8(words[0]).toLower();
        // With nowS 1000: expiry 1000 is dropped as expired, 1000 + MaxDurationS is kept, one
        // second more is dropped; port 0 or 70000 is dropped.
        if (okPort && okExpiry && port > 0 && port <= 65535 && expires > nowS && expires <= nowS + MaxDurationS &&
            isHostWord(host))
            kept.append({host, Policy{port, expires}});
    }
    // Latest expiry first; stable_sort keeps file order among equal expiries. With 1200 valid
    // lines, the 200 expiring soonest are cut.
    if (kept.size() > MaxPolicies) {
        std::stable_sort(kept.begin(), kept.end(),
                         [](const auto& a, const auto& b) { return a.second.expiresS > b.second.expiresS; });
        fail(QStringLiteral("holds %1 policies; the %2 that hold longest are kept").arg(kept.size()).arg(MaxPolicies));
        kept.resize(MaxPolicies);
    }
    // A host listed twice counts twice toward the cap, and insert keeps whichever of its lines
    // comes later in kept.
    for (const auto& [host, policy] : kept)
        m_policies.insert(host, policy);
}

std::optional<int> StsPolicies::portFor(const QString& host, qint64 nowS) const {
    const auto it = m_policies.constFind(host.toLower());
    // Expired at exactly its expiry second, matching the expires > nowS test in load.
    if (it == m_policies.cend() || it->expiresS <= nowS)
        return std::nullopt;
    return it->port;
}

void StsPolicies::set(const QString& host, int port, qint64 durationS, qint64 nowS) {
    const QString key = host.toLower();
    if (!isHostWord(key))
        return;
    // A full table refuses new hosts but still updates ones already present; save runs even when
    // nothing changed.
    if (durationS <= 0)
        m_policies.remove(key);
    else if (m_policies.size() < MaxPolicies || m_policies.contains(key))
        m_policies.insert(key, Policy{port, nowS + qMin(durationS, MaxDurationS)});
    save(nowS);
}

void StsPolicies::save(qint64 nowS) {
    if (m_path.isEmpty())
        return;
    // Pruning frees room under MaxPolicies for new hosts in set; with an empty path it never
    // happens.
    m_policies.removeIf([nowS](const auto& it) { return it.value().expiresS <= nowS; });
    QString why;
    const trust::Fd dir = folder(why);
    if (!dir.isOpen()) {
        fail(why);
        return;
    }
    QByteArray content;
    // Lines follow QHash iteration order, which load does not rely on.
    for (auto it = m_policies.cbegin(); it != m_policies.cend(); ++it)
        content += QStringLiteral("%1 %2 %3\n").arg(it.key()).arg(it->port).arg(it->expiresS).toUtf8();
    // A new file beside the old one, then renamed over it: the old file (or
    // a symlink someone put there) is replaced, never written through.
    if (!trust::replaceFile(dir, QFile::encodeName(QFileInfo(m_path).fileName()).toStdString(),
                            std::string_view(content.constData(), std::size_t(content.size())), 0600)) {
        fail(QStringLiteral("cannot write it: %1").arg(errnoText(errno)));
        return;
    }
    // Only a successful write clears the error, so a load failure stays in error() until then.
    m_error.clear();
}

} // namespace irc
