#include "PayloadLines.h"

#include "Fields.h"
#include "UnixTime.h"

#include <array>
#include <initializer_list>

namespace relay {

namespace {

const QChar kTab = QLatin1Char('\t');

// A field of an IRC line, taken from ReValue.
struct Part {
    enum Kind { Word, WordsFrom, Whole } kind;
    int n;
};

struct IrcKind {
    const char* name;
    const char* tag;
    int count;
    std::array<Part, 5> parts;
};

constexpr Part F(int n) { return {Part::Word, n}; }
constexpr Part R(int n) { return {Part::WordsFrom, n}; }
constexpr Part Whole{Part::Whole, 0};

// JOIN and PART put the third word (the channel) first.
const std::array<IrcKind, 13> kIrcKinds{{
    {"NICK_MESSAGE", "NICK", 2, {F(0), F(1)}},
    {"JOIN_MESSAGE", "JOIN", 3, {F(2), F(0), F(1)}},
    {"QUIT_MESSAGE", "QUIT", 3, {F(0), F(1), R(2)}},
    {"MODE_MESSAGE", "MODE", 5, {F(0), F(1), F(2), F(3), R(4)}},
    {"TOPIC_MESSAGE", "TOPIC", 4, {F(0), F(1), F(2), R(3)}},
    {"NAMES_MESSAGE", "NAMES", 2, {F(0), R(1)}},
    {"PART_MESSAGE", "PART", 4, {F(2), F(0), F(1), R(3)}},
    {"KICK_MESSAGE", "KICK", 1, {Whole}},
    {"INVITE_MESSAGE", "INVITE", 1, {Whole}},
    {"ACTION_MESSAGE", "ACTION", 1, {Whole}},
    {"ISON_MESSAGE", "ISON", 1, {Whole}},
    {"WHOIS_MESSAGE", "WHOIS", 1, {Whole}},
    {"WHO_MESSAGE", "WHO", 1, {Whole}},
}};

const IrcKind* findKind(QStringView kindName) {
    for (const IrcKind& k : kIrcKinds) {
        if (kindName == QLatin1String(k.name))
            return &k;
    }
    return nullptr;
}

QString joinTagged(const char* tag, std::initializer_list<QString> fields) {
    QString line = QLatin1String(tag);
    for (const QString& f : fields)
        line += kTab + f;
    return line;
}

QString stampText(const Clock& clock) { return NumberText(UnixTimeNow(clock)); }

} // namespace

QString NumberText(qint64 value) { return QString::number(value); }

QString BuildMesLine(const Clock& clock, const QString& SettingNM, const QString& Channel, const QString& Nick,
                     const QString& strEventSoure) {
    const qint64 t = UnixTimeNow(clock);
    if (t < 0)
        return {};
    const QChar sep = QLatin1Char(';');
    return QStringLiteral("MES;") + NumberText(t) + sep + SettingNM + sep + Channel + sep + Nick + sep + strEventSoure;
}

QString BuildMsgLine(const Clock& clock, const QString& SettingNM, const QString& Channel, const QString& Nick,
                     const QString& strEventSoure) {
    const qint64 t = UnixTimeNow(clock);
    if (t < 0)
        return {};
    return joinTagged("MSG", {NumberText(t), SettingNM, Channel, Nick, strEventSoure});
}

QString BuildScrtLine(const Clock& clock, const QString& ServiceNM, const QString& FuncNM, const QString& ReValue) {
    return joinTagged("SCRT", {stampText(clock), ServiceNM, FuncNM, ReValue});
}

QString BuildCtcpLine(const Clock& clock, const QString& SettingNM, const QString& Channel, const QString& Nick,
                      const QString& Address, qint16 MessageType, const QString& strEventSoure) {
    return joinTagged("CTCP",
                      {stampText(clock), SettingNM, Channel, NumberText(MessageType), Nick, Address, strEventSoure});
}

QString BuildNumLine(const Clock& clock, qint32 Numeric, const QString& Message) {
    return joinTagged("NUM", {stampText(clock), NumberText(Numeric), Message});
}

QString IrcKindTag(QStringView kindName) {
    const IrcKind* kind = findKind(kindName);
    return kind ? QString::fromLatin1(kind->tag) : QString();
}

QString BuildIrcLine(const Clock& clock, const QString& SettingNM, const QString& kindName, const QString& ReValue) {
    const IrcKind* kind = findKind(kindName);
    if (!kind)
        return {};
    const QString space = QStringLiteral(" ");
    QString line = joinTagged(kind->tag, {stampText(clock), SettingNM});
    for (int i = 0; i < kind->count; ++i) {
        const Part& p = kind->parts[i];
        line += kTab;
        switch (p.kind) {
        case Part::Word: line += GetField(ReValue, space, p.n); break;
        case Part::WordsFrom: line += GetFieldsFrom(ReValue, space, p.n); break;
        case Part::Whole: line += ReValue; break;
        }
    }
    return line;
}

} // namespace relay
