/*
 * Builds the texts the relay shows. These are fixed messages, notices filled in with QString::arg,
 * and VisibleText, which turns characters that would act on the display into escape sequences.
 * Breaks inside messages are CR LF, and withReason adds a reason on its own line only when there
 * is one.
 */
#include "RelayMessages.h"

#include <QStringList>

namespace relay {

namespace {

const QString kCrLf = QStringLiteral("\r\n");

QString withReason(const QString& head, const QString& reason) {
    // An empty reason adds nothing, so the message never ends in a bare CR LF.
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
    // CR LF goes between the eight lines, none after the last.
    return lines.join(kCrLf);
}

QString LibraryLoadMessage(const QString& reason) {
    return withReason(QStringLiteral("libpellum.so を読み込めません。"), reason);
}

QString LibraryExportMessage(const QString& exportName, const QString& reason) {
    return withReason(QStringLiteral("libpellum.so に %1 が見つかりません。").arg(exportName), reason);
}

QString VisibleText(const QString& text) {
    auto escaped = [](char32_t c) {
        const QString hex = QString::number(uint(c), 16).toUpper();
        return c > 0xFFFF ? QStringLiteral("\\U") + hex.rightJustified(8, QLatin1Char('0'))
                          : QStringLiteral("\\u") + hex.rightJustified(4, QLatin1Char('0'));
    };
    QString shown;
    shown.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar unit = text.at(i);
        // A valid surrogate pair is decoded as one code point so its category is judged whole; the
        // extra increment skips the low half.
        if (unit.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            const char32_t c = QChar::surrogateToUcs4(unit, text.at(i + 1));
            ++i;
            // Tag characters and the like are Cf above the BMP too.
            if (QChar::category(c) == QChar::Other_Format)
                shown += escaped(c);
            else
                shown += QChar::fromUcs4(c);
            continue;
        }
        // A high surrogate with no low one after it, and any low surrogate reached here, are
        // judged as single units.
        switch (unit.category()) {
        // Cc: C0, DEL and C1 controls; Cf: the bidirectional marks,
        // embeddings, overrides and isolates, zero-width and joining
        // characters; Zl, Zp: line and paragraph separators; Cs: a lone
        // surrogate, which no font draws.
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
        case QChar::Other_Surrogate: shown += escaped(unit.unicode()); break;
        default: shown += unit; break;
        }
    }
    return shown;
}

QString RelaysDroppedNotice(int count, int total) {
    // The first arg fills %1 with count, the second fills %2 with total, both in decimal.
    return QStringLiteral("VAzivが追いつかないため、中継を %1 件見送りました (計 %2 件)").arg(count).arg(total);
}

QString ScriptPausedNotice(const QString& etag, int seconds) {
    return QStringLiteral("スクリプト %1 が応答しないため、%2 秒間送信を止めます").arg(etag).arg(seconds);
}

QString ScriptAnsweringNotice(const QString& etag) {
    return QStringLiteral("スクリプト %1 が再び応答しています").arg(etag);
}

namespace {
const QString kStartCommands = QStringLiteral("systemctl --user start zeva-host (または zeva-host)");
}

QString AutoConnectedNotice(const QString& scriptCode, const QString& etag) {
    // The two-string arg fills %1 and %2 in one pass, so a script code that itself holds "%2" is
    // not substituted again.
    return QStringLiteral("ZEVA: 前回の接続先 %1 (ETag: %2) に自動で接続しました").arg(scriptCode, etag);
}

QString AutoConnectedAllNotice(int scripts) {
    return QStringLiteral("ZEVA: 前回と同じく『KTW2』に対応したすべての付箋 (%1 件) に自動で接続しました").arg(scripts);
}

QString AutoConnectScriptGoneNotice(const QString& scriptCode) {
    return QStringLiteral("ZEVA: 前回の接続先 %1 が見つかりません。接続していません").arg(scriptCode);
}

QString AutoConnectNoScriptsNotice() {
    return QStringLiteral("ZEVA: 接続できるスクリプトがありません。接続していません");
}

QString AutoConnectNoAnswerNotice() {
    return QStringLiteral("ZEVA: VAzivから応答がないため、前回の接続先に自動で接続できませんでした");
}

QString VAzivMissingToolTip() {
    // The tooltip breaks with LF, not CR LF, and shares kStartCommands with VAzivMissingNotice.
    return QStringLiteral("VAziv (zeva-host) が起動していません。\n起動するには: ") + kStartCommands;
}

QString VAzivMissingNotice() {
    return QStringLiteral("VAziv (zeva-host) が起動していないため ZEVA接続 は使えません。起動するには: ") +
           kStartCommands;
}

} // namespace relay
