#include "PayloadLines.h"

#include "Fields.h"
#include "Operations.h"
#include "UnixTime.h"

#include <array>
#include <initializer_list>
#include <iterator>
#include <string>

namespace relay {

namespace {

const QChar kTab = QLatin1Char('\t');

// A field of an IRC line, taken from ReValue.
struct Part {
    enum Kind { Word, WordsFrom, Whole } kind;
    int n;
};

// The fields of an IRC kind's line, by the kind's code in the contract.
struct IrcLayout {
    qint32 code;
    int count;
    std::array<Part, 5> parts;
};

constexpr Part F(int n) { return {Part::Word, n}; }
constexpr Part R(int n) { return {Part::WordsFrom, n}; }
constexpr Part Whole{Part::Whole, 0};

// JOIN and PART put the third word (the channel) first.
constexpr IrcLayout kLayouts[] = {
    {host::kind::Nick, 2, {F(0), F(1)}},
    {host::kind::Join, 3, {F(2), F(0), F(1)}},
    {host::kind::Quit, 3, {F(0), F(1), R(2)}},
    {host::kind::Mode, 5, {F(0), F(1), F(2), F(3), R(4)}},
    {host::kind::Topic, 4, {F(0), F(1), F(2), R(3)}},
    {host::kind::Names, 2, {F(0), R(1)}},
    {host::kind::Part, 4, {F(2), F(0), F(1), R(3)}},
    {host::kind::Kick, 1, {Whole}},
    {host::kind::Invite, 1, {Whole}},
    {host::kind::Action, 1, {Whole}},
    {host::kind::Ison, 1, {Whole}},
    {host::kind::Whois, 1, {Whole}},
    {host::kind::Who, 1, {Whole}},
};
static_assert(std::size(kLayouts) == std::size(host::kIrcKinds), "every IRC kind has its line");

const IrcLayout* findLayout(qint32 code) {
    for (const IrcLayout& l : kLayouts) {
        if (l.code == code)
            return &l;
    }
    return nullptr;
}

// A line's tag is the kind's name without "_MESSAGE": NICK, JOIN, ...
QString tagOf(const host::IrcKind& kind) {
    QString name = QString::fromLatin1(kind.name);
    name.chop(int(std::char_traits<char>::length("_MESSAGE")));
    return name;
}

// A name in a tagged line (server setting, channel, nick, address): a TAB in
// it would split it into two fields, and servers do accept channel names
// with one ("#x<TAB>boss"). Every C0 control and DEL becomes U+FFFD, so the
// line keeps its fields and the name never equals a real one. Free text in
// the last field stays as it came.
QString nameField(const QString& name) {
    QString out = name;
    for (QChar& c : out)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = QChar(QChar::ReplacementCharacter);
    return out;
}

QString joinTagged(QString line, std::initializer_list<QString> fields) {
    for (const QString& f : fields)
        line += kTab + f;
    return line;
}

QString stampText(const base::Clock& clock) { return NumberText(UnixTimeNow(clock)); }

} // namespace

QString NumberText(qint64 value) { return QString::number(value); }

QString BuildMesLine(const base::Clock& clock, const QString& SettingNM, const QString& Channel, const QString& Nick,
                     const QString& text) {
    const qint64 t = UnixTimeNow(clock);
    if (t < 0)
        return {};
    const QChar sep = QLatin1Char(';');
    return QStringLiteral("MES;") + NumberText(t) + sep + SettingNM + sep + Channel + sep + Nick + sep + text;
}

QString BuildMsgLine(const base::Clock& clock, const QString& SettingNM, const QString& Channel, const QString& Nick,
                     const QString& text) {
    const qint64 t = UnixTimeNow(clock);
    if (t < 0)
        return {};
    return joinTagged(QStringLiteral("MSG"),
                      {NumberText(t), nameField(SettingNM), nameField(Channel), nameField(Nick), text});
}

QString BuildScrtLine(const base::Clock& clock, const QString& ServiceNM, const QString& FuncNM,
                      const QString& ReValue) {
    return joinTagged(QStringLiteral("SCRT"), {stampText(clock), nameField(ServiceNM), nameField(FuncNM), ReValue});
}

QString BuildCtcpLine(const base::Clock& clock, const QString& SettingNM, const QString& Channel, const QString& Nick,
                      const QString& Address, qint16 MessageType, const QString& text) {
    return joinTagged(QStringLiteral("CTCP"), {stampText(clock), nameField(SettingNM), nameField(Channel),
                                               NumberText(MessageType), nameField(Nick), nameField(Address), text});
}

QString BuildNumLine(const base::Clock& clock, qint32 Numeric, const QString& Message) {
    return joinTagged(QStringLiteral("NUM"), {stampText(clock), NumberText(Numeric), Message});
}

QString IrcKindTag(QStringView kindName) {
    const host::IrcKind* kind = host::findIrcKind(kindName);
    return kind ? tagOf(*kind) : QString();
}

QString BuildIrcLine(const base::Clock& clock, const QString& SettingNM, const QString& kindName,
                     const QString& ReValue) {
    const host::IrcKind* kind = host::findIrcKind(kindName);
    const IrcLayout* layout = kind ? findLayout(kind->code) : nullptr;
    if (!layout)
        return {};
    const QString space = QStringLiteral(" ");
    QString line = joinTagged(tagOf(*kind), {stampText(clock), nameField(SettingNM)});
    for (int i = 0; i < layout->count; ++i) {
        const Part& p = layout->parts[i];
        line += kTab;
        switch (p.kind) {
        case Part::Word: line += nameField(base::GetField(ReValue, space, p.n)); break;
        case Part::WordsFrom: line += base::GetFieldsFrom(ReValue, space, p.n); break;
        case Part::Whole: line += ReValue; break;
        }
    }
    return line;
}

} // namespace relay
