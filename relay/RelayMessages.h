#pragma once
// The texts the relay shows to the user and puts on the window's controls.

#include <QString>

namespace relay {

// The title of every message box of the program.
inline QString MessageTitle() { return QStringLiteral("Tolvane"); }

inline QString DisconnectedMessage() { return QStringLiteral("スクリプトへの接続を解除しました。"); }
inline QString CommandMissingMessage() { return QStringLiteral("コマンドが指定されていません。"); }
inline QString VAzivNotRunningMessage() { return QStringLiteral("VAzivが起動していません。"); }
// The LIST request ran into the library's time-out: VAziv did not answer.
inline QString VAzivNoAnswerMessage() { return QStringLiteral("VAzivから応答がありません。"); }

// "スクリプトへの接続に成功しました。" CR LF CR LF "ETag: " etag CR LF
// "ScriptCode: " script code; both values are empty in broadcast mode.
QString ConnectedMessage(const QString& etag, const QString& scriptCode);

// How to let a VAziv script accept ZEVA: eight lines joined by CR LF.
QString SetupInstructionsMessage();

// The captions of the window's connect button and tray menu entry.
inline QString Command1Caption(bool connected) {
    return connected ? QStringLiteral("ZEVA切断") : QStringLiteral("ZEVA接続");
}
inline QString PopConCaption(bool connected) {
    return connected ? QStringLiteral("ZEVA切断(&P)") : QStringLiteral("ZEVA接続(&P)");
}

// The library could not be loaded, or lacks an export; reason is the
// loader's own explanation.
QString LibraryLoadMessage(const QString& reason);
QString LibraryExportMessage(const QString& exportName, const QString& reason);

// Text from a peer as it may be shown: control characters and the
// characters that change the direction or the joining of text (U+202E
// would show "gpj.exe" as "exe.jpg") appear as "\\u202E" instead of acting.
QString VisibleText(const QString& text);

// What the wait for the LIST reply says.
inline QString ListWaitText() { return QStringLiteral("VAzivにスクリプトの一覧を問い合わせています…"); }

// The relay's lines on the lower pane.
QString RelaysDroppedNotice(int count, int total);
QString ScriptPausedNotice(const QString& etag, int seconds);
QString ScriptAnsweringNotice(const QString& etag);

// Connecting by itself to the choice kept in tolvane.ini: one line each.
QString AutoConnectedNotice(const QString& scriptCode, const QString& etag);
QString AutoConnectedAllNotice(int scripts);
QString AutoConnectScriptGoneNotice(const QString& scriptCode);
QString AutoConnectNoScriptsNotice();
QString AutoConnectNoAnswerNotice();

// While VAziv is not there: why Command1 is off and how to start it (the
// button's tooltip, and one line on the lower pane).
QString VAzivMissingToolTip();
QString VAzivMissingNotice();

} // namespace relay
