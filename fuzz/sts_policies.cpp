// The STS policy file, as anyone who could write it might leave it. What
// is read holds at most MaxPolicies policies, each with a port a
// connection can use; a policy set is saved, and the file read again holds
// the same policies.

#include "FuzzSupport.h"

#include "StsPolicies.h"

#include <QDir>
#include <QFile>

using namespace irc;

namespace {

constexpr qint64 kNow = 1'800'000'000;

void write(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    FUZZ_CHECK(f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size(), path);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ensureApp();
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString folder = fuzz::privateDir().filePath(QStringLiteral("tolvane"));
    QDir().mkpath(folder);
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString path = folder + QStringLiteral("/sts");
    write(path, bytes);

    StsPolicies read(path, kNow);
    FUZZ_CHECK(read.error().isEmpty() || read.error().startsWith(QLatin1String("STS policies")), read.error());
    FUZZ_CHECK(read.size() >= 0 && read.size() <= StsPolicies::MaxPolicies, QString::number(read.size()));

    // The hosts the input names, and what the policies say of them.
    QList<std::pair<QString, std::optional<int>>> hosts;
    for (const QByteArray& line : bytes.split('\n')) {
        const QByteArray host = line.simplified().split(' ').value(0);
        if (host.isEmpty() || hosts.size() >= 16)
            continue;
        const QString name = QString::fromUtf8(host);
        const std::optional<int> port = read.portFor(name, kNow);
        if (port)
            FUZZ_CHECK(*port >= 1 && *port <= 65535, QString::number(*port));
        FUZZ_CHECK(!read.portFor(name, kNow + qint64(11) * 365 * 86400), name);
        hosts.append({name, port});
    }

    // One more policy saved: read again, the file holds it and all the rest.
    read.set(QStringLiteral("fuzz.example"), 6697, 3600, kNow);
    FUZZ_CHECK(read.error().isEmpty(), read.error());
    const StsPolicies again(path, kNow);
    FUZZ_CHECK(again.error().isEmpty(), again.error());
    FUZZ_CHECK(again.size() == read.size(), QStringLiteral("%1 saved, %2 read").arg(read.size()).arg(again.size()));
    if (read.size() < StsPolicies::MaxPolicies)
        FUZZ_CHECK(again.portFor(QStringLiteral("FUZZ.example"), kNow) == 6697, QString());
    for (const auto& [name, port] : hosts)
        FUZZ_CHECK(again.portFor(name, kNow) == read.portFor(name, kNow), fuzz::visible(name));
    return 0;
}
