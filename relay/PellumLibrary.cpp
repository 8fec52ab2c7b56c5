#include "PellumLibrary.h"

#include "RelayMessages.h"

#include "TrustedFiles.h"

#include "pellum.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <cstring>
#include <dlfcn.h>

namespace relay {

namespace {

const char kFileName[] = "libpellum.so";

QString executableDir() {
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).absolutePath();
}

QString loaderError() {
    const char* e = dlerror();
    return e ? QString::fromLocal8Bit(e) : QString();
}

} // namespace

QStringList PellumLibrary::defaultCandidates() {
    return {executableDir() + QLatin1Char('/') + QLatin1String(kFileName)};
}

PellumLibrary::PellumLibrary(QStringList candidates) : m_candidates(std::move(candidates)) {}

PellumLibrary::~PellumLibrary() {
    if (m_handle)
        dlclose(m_handle);
}

bool PellumLibrary::load(QString* failure) {
    if (m_handle)
        return true;
    // The reason of a file that is there but will not load says more than
    // "not found" from the plain name tried after it.
    QString reason;
    bool reasonFromFile = false;
    for (const QString& candidate : m_candidates) {
        if (!candidate.contains(QLatin1Char('/'))) {
            // A plain name: the loader's own search.
            m_handle = dlopen(QFile::encodeName(candidate).constData(), RTLD_NOW | RTLD_LOCAL);
            if (m_handle)
                return true;
            if (!reasonFromFile)
                reason = loaderError();
            continue;
        }
        // Code that others could have put there would run as the user: the
        // file and its folder must be the user's alone. The loader gets the
        // very file that was checked, through its descriptor, so a swap of
        // the name after the check loads nothing else.
        const base::TrustedFd file = base::OpenTrustedFile(candidate);
        switch (file.state()) {
        case base::TrustedFd::State::Missing:
            if (!reasonFromFile)
                reason = QStringLiteral("%1: not found").arg(candidate);
            continue;
        case base::TrustedFd::State::Refused:
            if (!reasonFromFile)
                reason = file.refusal().explainJa();
            reasonFromFile = true;
            continue;
        case base::TrustedFd::State::Failed:
            if (!reasonFromFile)
                reason = QStringLiteral("%1: %2").arg(candidate, QString::fromLocal8Bit(std::strerror(file.error())));
            reasonFromFile = true;
            continue;
        case base::TrustedFd::State::Open: break;
        }
        const QByteArray byDescriptor = "/proc/self/fd/" + QByteArray::number(file.fd());
        m_handle = dlopen(byDescriptor.constData(), RTLD_NOW | RTLD_LOCAL);
        if (m_handle)
            return true;
        // The loader names the descriptor; the user knows the file.
        const QString why = loaderError().replace(QString::fromLatin1(byDescriptor), candidate);
        if (!reasonFromFile) {
            reason = why;
            reasonFromFile = true;
        }
    }
    if (failure)
        *failure = LibraryLoadMessage(reason);
    return false;
}

void* PellumLibrary::lookUp(const char* name, QString* failure) {
    if (!load(failure))
        return nullptr;
    dlerror();
    void* symbol = dlsym(m_handle, name);
    if (!symbol && failure)
        *failure = LibraryExportMessage(QLatin1String(name), loaderError());
    return symbol;
}

bool PellumLibrary::bindList(QString* failure) {
    if (!m_getList)
        m_getList = lookUp("pellum_GetList", failure);
    return m_getList != nullptr;
}

std::optional<qint32> PellumLibrary::GetList(const char* host, char* reply, QString* failure) {
    if (!bindList(failure))
        return std::nullopt;
    return reinterpret_cast<pellum_GetList_fn>(m_getList)(host, reply);
}

bool PellumLibrary::bindSend(QString* failure) {
    if (!m_send)
        m_send = lookUp("pellum_Send", failure);
    return m_send != nullptr;
}

std::optional<qint32> PellumLibrary::Send(const char* host, const char* request, char* reply, QString* failure) {
    if (!bindSend(failure))
        return std::nullopt;
    return reinterpret_cast<pellum_Send_fn>(m_send)(host, request, reply);
}

} // namespace relay
