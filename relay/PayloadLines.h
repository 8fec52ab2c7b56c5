#pragma once
// The payload lines relayed to the scripts, one per event. Tagged lines join
// a tag word and fields with TAB; the chat line of the older protocol uses
// ";". Fields go in as they are: no escaping, quoting or trimming.
//
// Each builder reads the clock once. A line carries the time stamp T of
// UnixTimeNow as number text, also when it is negative, except the chat
// lines, which are empty then.

#include "Clock.h"

#include <QString>
#include <QStringView>
#include <QtGlobal>

namespace relay {

// Decimal text without blank or plus sign: 0 gives "0", -1 gives "-1".
QString NumberText(qint64 value);

// "MES;" T ";" SettingNM ";" Channel ";" Nick ";" text
QString BuildMesLine(const base::Clock& clock, const QString& SettingNM, const QString& Channel, const QString& Nick,
                     const QString& text);

// "MSG" TAB T TAB SettingNM TAB Channel TAB Nick TAB text
QString BuildMsgLine(const base::Clock& clock, const QString& SettingNM, const QString& Channel, const QString& Nick,
                     const QString& text);

// "SCRT" TAB T TAB ServiceNM TAB FuncNM TAB ReValue
QString BuildScrtLine(const base::Clock& clock, const QString& ServiceNM, const QString& FuncNM,
                      const QString& ReValue);

// Arguments in the order of the CTCP event; the line puts MessageType
// between Channel and Nick:
// "CTCP" TAB T TAB SettingNM TAB Channel TAB MessageType TAB Nick TAB Address TAB text
QString BuildCtcpLine(const base::Clock& clock, const QString& SettingNM, const QString& Channel, const QString& Nick,
                      const QString& Address, qint16 MessageType, const QString& text);

// "NUM" TAB T TAB Numeric TAB Message
QString BuildNumLine(const base::Clock& clock, qint32 Numeric, const QString& Message);

// The tag of an IRC event kind ("JOIN_MESSAGE" gives "JOIN"); empty for a
// kind that has no line (unknown or empty kind names).
QString IrcKindTag(QStringView kindName);

// The tagged line of an IRC event by its kind name: the tag, T, SettingNM,
// then the kind's fields taken from the words of ReValue. Empty for a kind
// that has no line.
QString BuildIrcLine(const base::Clock& clock, const QString& SettingNM, const QString& kindName,
                     const QString& ReValue);

} // namespace relay
