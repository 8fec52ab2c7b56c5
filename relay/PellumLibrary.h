#pragma once
// libpellum.so bound by name at run time. The library is loaded at the first
// call and each export looked up at its own first call; both are then kept
// until this object goes. A failed load or lookup is tried again on the next
// call, so a library installed later is found without a restart.
// Threads: loading and looking up happen on the thread that calls bindList
// and bindSend; once one has answered true, its export never changes again
// and GetList or Send only read it, so the relay's worker and the LIST
// request's thread may call them meanwhile.

#include "PellumApi.h"

#include <QStringList>

namespace relay {

class PellumLibrary final : public PellumApi {
public:
    // libpellum.so beside the executable, as an absolute path: the library
    // comes with the program, and a plain name would let the loader's search
    // path (LD_LIBRARY_PATH, a planted copy) pick another one.
    // A candidate that is a path is loaded only when it and its folder pass
    // the ownership check (base/TrustedFiles.h); a refusal is the reason of
    // the load failure. A plain name is left to the loader's search.
    static QStringList defaultCandidates();

    explicit PellumLibrary(QStringList candidates = defaultCandidates());
    ~PellumLibrary() override;
    PellumLibrary(const PellumLibrary&) = delete;
    PellumLibrary& operator=(const PellumLibrary&) = delete;

    std::optional<qint32> GetList(const char* host, char* reply, QString* failure) override;
    std::optional<qint32> Send(const char* host, const char* request, char* reply, QString* failure) override;
    bool bindSend(QString* failure) override;
    bool bindList(QString* failure) override;

    bool loaded() const { return m_handle != nullptr; }

private:
    bool load(QString* failure);
    void* lookUp(const char* name, QString* failure);

    QStringList m_candidates;
    void* m_handle = nullptr;
    void* m_getList = nullptr; // likewise
    void* m_send = nullptr;    // written once, before any other thread reads it
};

} // namespace relay
