// libpellum.so is loaded only from a folder and file the user alone can
// change: a library planted by another user never runs, and the refusal is
// the reason the relay shows.

#include "PellumLibrary.h"
#include "RelayMessages.h"

#include "CaseName.h"
#include "OtherUser.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using tolvane::test::PrintTo;

QString plantedLibrary() { return qEnvironmentVariable("TOLVANE_BIN_DIR") + QStringLiteral("/librelay_planted.so"); }

enum class Plant {
    ByNobodyInOpenFolder, // another user copies it into a folder of mode 0777
    OwnedByNobody,        // the user's folder, another user's file
    WritableByOthers,     // the user's file, mode 0666
    GroupWritableShared,  // the user's file, writable by the group users
    LinkToTheLibrary,     // a link to a good copy elsewhere
    ThroughLinkOfNobody,  // the user's folder link leads to a link another user planted
    UsersOwn,             // the user's file in the user's folder: loaded
};

struct PlantCase {
    const char* name;
    Plant plant;
    bool loads;
    QString reasonHas;
};

// clang-format off
const PlantCase kCases[] = {
    {"ByNobodyInOpenFolder", Plant::ByNobodyInOpenFolder, false, QStringLiteral(" は他のユーザーも書き込めます (モード 0777)。chmod go-w ")},
    {"OwnedByNobody",        Plant::OwnedByNobody,        false, QStringLiteral("/libpellum.so は他のユーザー (nobody, uid 65534) のものです")},
    {"WritableByOthers",     Plant::WritableByOthers,     false, QStringLiteral("/libpellum.so は他のユーザーも書き込めます (モード 0666)")},
    {"GroupWritableShared",  Plant::GroupWritableShared,  false, QStringLiteral("/libpellum.so はグループの他のユーザーも書き込めます (モード 0775)")},
    {"LinkToTheLibrary",     Plant::LinkToTheLibrary,     false, QStringLiteral("/libpellum.so はシンボリックリンクです")},
    {"ThroughLinkOfNobody",  Plant::ThroughLinkOfNobody,  false, QStringLiteral("/shared/theirs はシンボリックリンクです")},
    {"UsersOwn",             Plant::UsersOwn,             true,  QStringLiteral("pellum_GetList")},
};
// clang-format on

class PellumTrustTest : public testing::TestWithParam<PlantCase> {
protected:
    void SetUp() override {
        if (!tolvane::test::canActAsNobody())
            GTEST_SKIP() << "needs root to act as nobody";
        ASSERT_TRUE(m_folder.isValid() && m_elsewhere.isValid());
        ASSERT_TRUE(QFile::exists(plantedLibrary())) << plantedLibrary().toStdString();
        qputenv("TOLVANE_PLANTED_PROOF", QFile::encodeName(proof()));
    }
    void TearDown() override { qunsetenv("TOLVANE_PLANTED_PROOF"); }

    QString library() const {
        return m_library.isEmpty() ? m_folder.filePath(QStringLiteral("libpellum.so")) : m_library;
    }
    QString proof() const { return m_elsewhere.filePath(QStringLiteral("planted-code-ran")); }
    static void chmodPath(const QString& path, mode_t mode) {
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0) << path.toStdString();
    }
    static void chownPath(const QString& path, uid_t uid, gid_t gid) {
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), uid, gid), 0) << path.toStdString();
    }

    void plant(Plant how) {
        switch (how) {
        case Plant::ByNobodyInOpenFolder: {
            // A copy nobody can read, in a folder nobody can pass.
            const QString source = m_elsewhere.filePath(QStringLiteral("copy.so"));
            ASSERT_TRUE(QFile::copy(plantedLibrary(), source));
            chmodPath(m_elsewhere.path(), 0755);
            chmodPath(source, 0755);
            chmodPath(m_folder.path(), 0777);
            ASSERT_EQ(tolvane::test::asNobody(
                          QStringLiteral("cp %1 %2")
                              .arg(tolvane::test::shellWord(source), tolvane::test::shellWord(library()))),
                      0);
            return;
        }
        case Plant::OwnedByNobody:
            ASSERT_TRUE(QFile::copy(plantedLibrary(), library()));
            chownPath(library(), 65534, 65534);
            return;
        case Plant::WritableByOthers:
            ASSERT_TRUE(QFile::copy(plantedLibrary(), library()));
            chmodPath(library(), 0666);
            return;
        case Plant::GroupWritableShared:
            ASSERT_TRUE(QFile::copy(plantedLibrary(), library()));
            chownPath(library(), 0, 100);
            chmodPath(library(), 0775);
            return;
        case Plant::LinkToTheLibrary: {
            const QString real = m_elsewhere.filePath(QStringLiteral("libpellum.so"));
            ASSERT_TRUE(QFile::copy(plantedLibrary(), real));
            ASSERT_TRUE(QFile::link(real, library()));
            return;
        }
        case Plant::ThroughLinkOfNobody: {
            // A good copy of the user's; the user's link to a name in a
            // shared sticky folder, where another user plants a link of
            // theirs that leads to the copy.
            const QString real = m_elsewhere.filePath(QStringLiteral("real"));
            const QString shared = m_elsewhere.filePath(QStringLiteral("shared"));
            ASSERT_TRUE(QDir().mkdir(real) && QDir().mkdir(shared));
            ASSERT_TRUE(QFile::copy(plantedLibrary(), real + QStringLiteral("/libpellum.so")));
            chmodPath(m_elsewhere.path(), 0755);
            chmodPath(shared, 01777);
            ASSERT_TRUE(QFile::link(shared + QStringLiteral("/theirs"), m_folder.filePath(QStringLiteral("lib"))));
            ASSERT_EQ(tolvane::test::asNobody(QStringLiteral("ln -s %1 %2")
                                                  .arg(tolvane::test::shellWord(real),
                                                       tolvane::test::shellWord(shared + QStringLiteral("/theirs")))),
                      0);
            m_library = m_folder.filePath(QStringLiteral("lib/libpellum.so"));
            return;
        }
        case Plant::UsersOwn: ASSERT_TRUE(QFile::copy(plantedLibrary(), library())); return;
        }
    }

    QTemporaryDir m_folder;
    QTemporaryDir m_elsewhere;
    QString m_library; // set where the library is not m_folder's libpellum.so
};

TEST_P(PellumTrustTest, PlantedCodeNeverRuns) {
    const PlantCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(plant(c.plant));

    relay::PellumLibrary lib(QStringList{library()});
    std::vector<char> reply(relay::kReplyBufferSize);
    QString failure;
    EXPECT_FALSE(lib.GetList("127.0.0.1", reply.data(), &failure).has_value());
    EXPECT_EQ(lib.loaded(), c.loads);
    EXPECT_EQ(QFile::exists(proof()), c.loads) << "the library's code ran: " << c.loads;
    if (c.loads) {
        // Loaded, then found wanting: it has no exports.
        EXPECT_TRUE(failure.startsWith(QStringLiteral("libpellum.so に pellum_GetList が見つかりません。")))
            << failure.toStdString();
    } else {
        EXPECT_TRUE(failure.startsWith(QStringLiteral("libpellum.so を読み込めません。\r\n"))) << failure.toStdString();
        EXPECT_TRUE(failure.contains(c.reasonHas)) << failure.toStdString();
        // Asked again (the next connect), still refused, still never run.
        EXPECT_FALSE(lib.bindSend(&failure));
        EXPECT_FALSE(QFile::exists(proof()));
    }
}

INSTANTIATE_TEST_SUITE_P(Plants, PellumTrustTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
