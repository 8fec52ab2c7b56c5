#include "RelayMessages.h"

#include <QStringList>

namespace relay {

namespace {

const QString kCrLf = QStringLiteral("\r\n");

QString withReason(const QString& head, const QString& reason) {
    return reason.isEmpty() ? head : head + kCrLf + reason;
}

} // namespace

QString ConnectedMessage(const QString& etag, const QString& scriptCode) {
    return QStringLiteral("スクリプトへの接続に成功しました。") + kCrLf + kCrLf + QStringLiteral("ETag: ") + etag +
           kCrLf + QStringLiteral("ScriptCode: ") + scriptCode;
}

QString SetupInstructionsMessage() {
    const QStringList lines = {
        QStringLiteral("接続可能なVAzivスクリプトが存在しません。下記の手順でZEVAを有効にしてください。"),
        QStringLiteral("(1)ZEVAを受信させたいVAzivスクリプトを右クリック"),
        QStringLiteral("(2)透かし(A)→設定(E) を選択"),
        QStringLiteral("(3)開いたダイアログの『透かしプラグイン』タブを選択"),
        QStringLiteral("(4)その中の『セキュリティ』タブを選択"),
        QStringLiteral("(5)チェックボックス『ZEVAサーバとして機能する』をチェックする"),
        QStringLiteral("(6)『デフォルトに設定』あるいは『閉じる』ボタンを押す"),
        QStringLiteral("以上で設定は完了です。"),
    };
    return lines.join(kCrLf);
}

QString LibraryLoadMessage(const QString& reason) {
    return withReason(QStringLiteral("libpellum.so を読み込めません。"), reason);
}

QString LibraryExportMessage(const QString& exportName, const QString& reason) {
    return withReason(QStringLiteral("libpellum.so に %1 が見つかりません。").arg(exportName), reason);
}

} // namespace relay
