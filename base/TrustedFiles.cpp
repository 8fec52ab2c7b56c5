/*
 * Adapts the trust layer to Qt. Paths go to it through QFile::encodeName and come back through
 * decodeName. A Refusal is turned back into a trust::Refusal whenever its English reason, fix or
 * explanation is asked for, so that wording stays in the trust layer; only the Japanese reason is
 * written here. Descriptors are wrapped in TrustedFd, which keeps the refusal converted once at
 * construction.
 */
#include "TrustedFiles.h"

#include <QFile>

#include <string>

namespace base {

namespace {

QString modeText(uint mode) { return QString::fromStdString(trust::modeText(mode)); }

QString ownerText(uint uid) { return QString::fromLocal8Bit(trust::ownerText(uid_t(uid)).c_str()); }

} // namespace

// The path is decoded with QFile::decodeName; plain() encodes it back with encodeName before the
// trust layer sees it.
Refusal::Refusal(const trust::Refusal& r)
    : why(r.why), what(r.what), path(QFile::decodeName(QByteArray::fromStdString(r.path))), mode(r.mode), uid(r.uid),
      gid(r.gid) {}

// Built again on each call: reason, fix and explain each build one.
trust::Refusal Refusal::plain() const {
    trust::Refusal r;
    r.why = why;
    r.what = what;
    r.path = QFile::encodeName(path).toStdString();
    r.mode = mode;
    r.uid = uid_t(uid);
    r.gid = gid_t(gid);
    return r;
}

QString Refusal::reason() const { return QFile::decodeName(QByteArray::fromStdString(plain().reason())); }

QString Refusal::fix() const { return QFile::decodeName(QByteArray::fromStdString(plain().fix())); }

QString Refusal::explain() const { return QFile::decodeName(QByteArray::fromStdString(plain().explain())); }

QString Refusal::reasonJa() const {
    // Only the owner and write reasons use this subject, which tells file from folder; the others
    // begin with the bare path.
    const QString thing = (what == Wanted::File ? QStringLiteral("ファイル ") : QStringLiteral("フォルダ ")) + path;
    switch (why) {
    case Distrust::None: return QString();
    case Distrust::NotFolder: return path + QStringLiteral(" はフォルダではありません");
    case Distrust::NotFile: return path + QStringLiteral(" は通常のファイルではありません");
    case Distrust::Link: return path + QStringLiteral(" はシンボリックリンクです");
    case Distrust::OthersOwn: return thing + QStringLiteral(" は他のユーザー (%1) のものです").arg(ownerText(uid));
    case Distrust::OthersWrite:
        return thing + QStringLiteral(" は他のユーザーも書き込めます (モード %1)").arg(modeText(mode));
    case Distrust::GroupWrite:
        return thing + QStringLiteral(" はグループの他のユーザーも書き込めます (モード %1)").arg(modeText(mode));
    case Distrust::LookupFailed: return path + QStringLiteral(" を調べられませんでした");
    }
    // Reached only for a why value outside the cases above.
    return QString();
}

QString Refusal::explainJa() const {
    const QString f = fix();
    // With no fix command the phrase is the reason alone; otherwise the Japanese full stop joins
    // the reason to the command.
    return f.isEmpty() ? reasonJa() : reasonJa() + QStringLiteral("。") + f + QStringLiteral(" で直せます");
}

TrustedFd OpenTrustedFolder(const QString& path, const FileOwner& owner) {
    return TrustedFd(trust::openFolder(QFile::encodeName(path).toStdString(), owner));
}

TrustedFd OpenTrustedFile(const TrustedFd& folder, const QString& name, const FileOwner& owner) {
    // The entry is opened through the folder's own trust::Fd and a name, not by a full path.
    return TrustedFd(trust::openFile(folder.plain(), QFile::encodeName(name).toStdString(), owner));
}

TrustedFd OpenTrustedFile(const QString& path, const FileOwner& owner) {
    return TrustedFd(trust::openFile(QFile::encodeName(path).toStdString(), owner));
}

bool ReadAll(int fd, QByteArray* out) {
    std::string bytes;
    const bool ok = trust::readAll(fd, &bytes);
    *out = QByteArray::fromStdString(bytes);
    return ok;
}

} // namespace base
