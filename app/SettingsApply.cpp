#include "SettingsApply.h"

#include "TextConvert.h"

#include <QFont>
#include <QFontInfo>
#include <QPalette>
#include <QPlainTextEdit>
#include <QWidget>

#include <cmath>

namespace app {

namespace {

// Largest point size a font accepts.
constexpr float kMaxPointSize = 2160;

// Pixels for a twips text, or nothing when it does not convert or would lie
// beyond what a window can have.
std::optional<int> pixelsOf(const QString& twips)
{
    const std::optional<float> v = ToSingle(twips);
    if (!v)
        return std::nullopt;
    const double px = std::round(double(*v) / kTwipsPerPixel);
    if (std::fabs(px) > QWIDGETSIZE_MAX)
        return std::nullopt;
    return static_cast<int>(px);
}

} // namespace

std::optional<QColor> ColorFromBgr(qint64 bgr)
{
    if (bgr < 0 || bgr > 0xFFFFFF)
        return std::nullopt;
    return QColor(int(bgr & 0xFF), int((bgr >> 8) & 0xFF), int((bgr >> 16) & 0xFF));
}

qint64 BgrFromColor(const QColor& color)
{
    const QColor c = color.toRgb();
    return qint64(c.red()) | (qint64(c.green()) << 8) | (qint64(c.blue()) << 16);
}

void ApplyFontSettings(QPlainTextEdit& text1, const FontTexts& font)
{
    QFont f = text1.font();
    if (!font.Name.isEmpty())
        f.setFamily(font.Name);
    if (const auto size = ToSingle(font.Size); size && *size > 0 && *size <= kMaxPointSize)
        f.setPointSizeF(*size);
    if (const auto v = ToBoolean(font.Bold))
        f.setBold(*v);
    if (const auto v = ToBoolean(font.Italic))
        f.setItalic(*v);
    if (const auto v = ToBoolean(font.Under))
        f.setUnderline(*v);
    text1.setFont(f);

    if (const auto v = ToBoolean(font.Strike)) {
        QFont g = text1.font();
        g.setStrikeOut(*v);
        text1.setFont(g);
    }

    QPalette p = text1.palette();
    if (const auto n = ToInt32(font.Color)) {
        if (const auto c = ColorFromBgr(*n))
            p.setColor(QPalette::Text, *c);
    }
    if (const auto n = ToInt32(font.BkColor)) {
        if (const auto c = ColorFromBgr(*n))
            p.setColor(QPalette::Base, *c);
    }
    text1.setPalette(p);
}

void PlaceWindow(QWidget& window, const Settings& settings)
{
    if (const auto top = pixelsOf(settings.PosTop))
        window.move(window.pos().x(), *top);
    if (const auto left = pixelsOf(settings.PosLeft))
        window.move(*left, window.pos().y());

    // The frame adds to the outer size; unknown (zero) before the first show.
    const int frameWidth = window.frameGeometry().width() - window.width();
    const int frameHeight = window.frameGeometry().height() - window.height();
    if (const auto width = pixelsOf(settings.PosWidth); width && *width > 0)
        window.resize(qMax(1, *width - frameWidth), window.height());
    if (const auto height = pixelsOf(settings.PosHeight); height && *height > 0)
        window.resize(window.width(), qMax(1, *height - frameHeight));
}

FontValues CurrentFontValues(const QPlainTextEdit& text1)
{
    const QFont f = text1.font();
    FontValues v;
    v.name = f.family();
    v.size = f.pointSizeF() > 0 ? f.pointSizeF() : QFontInfo(f).pointSizeF();
    v.bold = f.bold();
    v.italic = f.italic();
    v.underline = f.underline();
    v.strikeout = f.strikeOut();
    v.color = BgrFromColor(text1.palette().color(QPalette::Text));
    v.bkColor = BgrFromColor(text1.palette().color(QPalette::Base));
    return v;
}

GeometryTwips CurrentGeometryTwips(const QWidget& window)
{
    const QRect r = window.frameGeometry();
    return GeometryTwips{qint64(r.y()) * kTwipsPerPixel, qint64(r.x()) * kTwipsPerPixel,
                         qint64(r.width()) * kTwipsPerPixel, qint64(r.height()) * kTwipsPerPixel};
}

void InstallFontSubstitutions()
{
    QFont::insertSubstitutions(QStringLiteral("ＭＳ ゴシック"),
                               {QStringLiteral("Noto Sans Mono CJK JP"), QStringLiteral("Noto Sans CJK JP"),
                                QStringLiteral("Monospace")});
}

} // namespace app
