#pragma once
// KavoriObj: the program's only contact with the IRC client. It holds the
// client's automation object, offers one method per client operation with the
// server named by its setting name, and turns the client's six events into
// six signals of its own.

#include "Automation.h"

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <optional>

namespace host {

class KavoriObj : public QObject, private AutomationSink {
    Q_OBJECT
public:
    // The factory creates the client's object at StartInit; the default is
    // the D-Bus binding. Tests pass a recording fake.
    explicit KavoriObj(AutomationFactory factory = dbusAutomationFactory(), QObject* parent = nullptr);
    ~KavoriObj() override;

    // Event switches; read only by SetEvent.
    bool EventKavori = false;
    bool EventMessage = false;
    bool EventCtcp = false;
    bool EventIRC = false;
    bool EventScript = false;
    bool EventNumeric = false;

    // Every method but GetItemFromList needs the object and throws HostError
    // when the client cannot be reached, rejects the call or answers with a
    // value of the wrong type. Out arguments are non-const references; the
    // caller's variable receives what the client wrote.
    void SetEvent();
    bool StartInit();
    qint32 FindServ(const QString& Serv);
    qint32 SetServdata(const QString& SetName, const QString& Server, qint16 port, const QString& Nick,
                       const QString& Password, const QString& RealName, const QString& Email, qint16& flg);
    bool Connect(const QString& Serv);
    bool Disconnect(const QString& Serv);
    qint32 GetServerCount();
    QString GetServerList(qint16 cnt);
    void ShowWnd();
    void HideWnd();
    bool IsShowWnd(const QString& Serv);
    bool GetVariable(const QString& ServNM, const QString& sel, QString& val);
    bool SetVariable(const QString& ServNM, const QString& sel, const QString& val);
    void ShowWndEx(const QString& Serv);
    void HideWndEx(const QString& Serv);
    bool Join(const QString& Serv, const QString& Channel);
    bool Part(const QString& Serv, const QString& Channel);
    bool PrivMessage(const QString& Serv, const QString& Channel, const QString& Message);
    bool NoticeMessage(const QString& Serv, const QString& Channel, const QString& Message);
    bool Nick(const QString& Serv, const QString& NickName);
    bool Ignore(const QString& Serv, const QString& User, bool OnOff);
    bool SetAway(const QString& Serv, const QString& AwayMessage);
    bool DelAway(const QString& Serv);
    QString GetVersion();
    bool GetChanUserList(const QString& Serv, const QString& Channel, QString& UserList, qint32& count);
    static QString GetItemFromList(const QString& List, qint16 count);
    bool GetChanList(const QString& Serv, QString& ChanList, qint32& count);
    bool GetServList(QString& ServList, qint32& count);
    bool ChkServiceName(const QString& Serv, const QString& ServiceName);
    bool GetScriptFile(const QString& Serv, const QString& ServiceName, QString& FilePath);
    bool GetServiceName(const QString& Serv, const QString& FilePath, QString& ServiceName);
    bool RegScript(const QString& Serv, const QString& Script, const QString& ServiceNM, bool SaveFlg);
    bool RegScriptEx(const QString& Serv, qint32 count, qint32 total, const QString& Script, const QString& ServiceNM,
                     bool SaveFlg);
    bool RegScriptFile(const QString& Serv, const QString& ScriptFile, const QString& ServiceNM, bool SaveFlg);
    bool DelScript(const QString& Serv, const QString& ServiceNM);
    bool RegScriptFunc(const QString& Serv, const QString& Script, const QString& ServiceNM);
    bool DelScriptFunc(const QString& Serv, const QString& ServiceNM);
    bool ExecScript(const QString& Serv, const QString& Script, QString& Result);

signals:
    void KavoriEvt(const QString& SettingNM, const QString& tp, const QVariant& vaData);
    void MsgEvt(const QString& SettingNM, const QString& Channel, const QString& Nick, const QString& Address,
                qint16 MessageType, const QString& strEventSoure);
    void CTCPEvt(const QString& SettingNM, const QString& Channel, const QString& Nick, const QString& Address,
                 qint16 MessageType, const QString& strEventSoure);
    // MessageType is the kind name ("JOIN_MESSAGE"), empty for an unnamed kind.
    void IRCEvt(const QString& SettingNM, const QString& MessageType, const QString& ReValue);
    void ScriptEvt(const QString& SettingNM, qint16 EventType, const QString& ServiceNM, const QString& FuncNM,
                   const QString& ReValue);
    void NumericEvt(const QString& SettingNM, qint32 Numeric, const QString& Message);

private:
    void onKavoriEvent(const QString& settingNM, const QString& tp, const QVariant& vaData) override;
    void onMessageEvent(const QString& settingNM, const QString& channel, const QString& nick, const QString& address,
                        qint16 messageType, const QString& text) override;
    void onCTCPMessageEvent(const QString& settingNM, const QString& channel, const QString& nick,
                            const QString& address, qint16 messageType, const QString& text) override;
    void onIRCEvent(const QString& settingNM, qint32 kindCode, const QString& reValue) override;
    void onScriptEvent(const QString& settingNM, qint16 eventType, const QString& serviceNM, const QString& funcNM,
                       const QString& reValue) override;
    void onNumericMessageEvent(const QString& settingNM, qint32 numeric, const QString& message) override;

    Automation& object();
    std::optional<qint32> callServer(const QString& Serv, int dispId, QVariantList& args);
    bool callServerOk(const QString& Serv, int dispId, QVariantList args);
    bool callServerOut(const QString& Serv, int dispId, const QString& in, QString& out);
    void windowOfServer(const QString& Serv, int dispId);

    AutomationFactory m_factory;
    std::unique_ptr<Automation> m_obj;
};

} // namespace host
