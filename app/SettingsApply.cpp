#include "SettingsApply.h"

#include "TextConvert.h"

#include <QEvent>
#include <QFont>
#include <QGuiApplication>
#include <QWindow>
#include <QFontInfo>
#include <QPalette>
#include <QPlainTextEdit>
#include <QWidget>

#include <cmath>

#include <cstddef>
#include <cstring>
#include <typeinfo>

#include <dlfcn.h>

namespace app {

namespace {

// Largest point size a font accepts.
constexpr float kMaxPointSize = 2160;

// Pixels for a twips text, or nothing when it does not convert or would lie
// beyond what a window can have.
std::optional<int> pixelsOf(const QString& twips) {
    const std::optional<float> v = ToSingle(twips);
    if (!v)
        return std::nullopt;
    const double px = std::round(double(*v) / kTwipsPerPixel);
    if (std::fabs(px) > QWIDGETSIZE_MAX)
        return std::nullopt;
    return static_cast<int>(px);
}

// Frame (window-manager decoration) added to each side of the window's inner
// size; nothing while the window has no known frame.
std::optional<QSize> frameExtra(const QWidget& window) {
    const QSize extra = window.frameGeometry().size() - window.size();
    if (extra.isNull() || extra.width() < 0 || extra.height() < 0)
        return std::nullopt;
    return extra;
}

// The stored size is the outer size, but a window manager frames the window
// only after it is shown: until then the size can only be given to the
// inside. Once the frame is known, the inside shrinks by it, so that the
// outer size (which is what is saved) is the stored one again.
class OuterSizeKeeper : public QObject {
public:
    OuterSizeKeeper(QWidget& window, std::optional<int> width, std::optional<int> height)
        : QObject(&window), m_window(window), m_width(width), m_height(height) {
        setObjectName(QStringLiteral("outerSizeKeeper"));
        window.installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* e) override {
        if (watched == &m_window && !m_done &&
            (e->type() == QEvent::Move || e->type() == QEvent::Resize || e->type() == QEvent::Show)) {
            if (const auto extra = frameExtra(m_window)) {
                m_done = true;
                if (!(m_window.windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))) {
                    m_window.resize(m_width ? qMax(1, *m_width - extra->width()) : m_window.width(),
                                    m_height ? qMax(1, *m_height - extra->height()) : m_window.height());
                }
                deleteLater();
            }
        }
        return false;
    }

private:
    QWidget& m_window;
    std::optional<int> m_width;
    std::optional<int> m_height;
    bool m_done = false;
};

// The edges a Wayland compositor tiles the window to (xdg-shell's tiled
// states). Qt 6.4 keeps them in its Wayland window and offers no public way
// to ask, so the window is asked through its exported member, after its
// dynamic type (read as the C++ ABI lays it out) shows it is Qt's Wayland
// window, whose first base begins the object. 0 elsewhere, and where that Qt
// lacks the member.
int waylandTiledEdges(const QWidget& window) {
    if (CurrentWindowPlatform() != WindowPlatform::SizeOnly || !window.windowHandle())
        return 0;
    const void* handle = window.windowHandle()->handle();
    if (!handle)
        return 0;
    const auto* vtable = *static_cast<const std::ptrdiff_t* const*>(handle);
    const void* object = static_cast<const char*>(handle) + vtable[-2];
    const auto* type = reinterpret_cast<const std::type_info* const*>(vtable)[-1];
    static const char kQtWayland[] = "N15QtWaylandClient";
    if (!type || std::strncmp(type->name(), kQtWayland, sizeof kQtWayland - 1) != 0)
        return 0;
    using TilingStates = int (*)(const void*);
    static const TilingStates tilingStates = [] {
        void* lib = ::dlopen("libQt6WaylandClient.so.6", RTLD_LAZY | RTLD_NOLOAD);
        return lib ? reinterpret_cast<TilingStates>(
                         ::dlsym(lib, "_ZNK15QtWaylandClient14QWaylandWindow26toplevelWindowTilingStatesEv"))
                   : nullptr;
    }();
    return tilingStates ? tilingStates(object) : 0;
}

// The last outer size the window had while it was the user's own.
class OwnSizeTracker : public QObject {
public:
    explicit OwnSizeTracker(QWidget& window) : QObject(&window), m_window(window) {
        setObjectName(QStringLiteral("ownSizeTracker"));
        window.installEventFilter(this);
        note();
    }
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (watched == &m_window && (e->type() == QEvent::Resize || e->type() == QEvent::WindowStateChange))
            note();
        return false;
    }
    std::optional<QSize> size() const { return m_size; }

private:
    void note() {
        if (HasOwnSize(m_window))
            m_size = m_window.frameGeometry().size();
    }
    QWidget& m_window;
    std::optional<QSize> m_size;
};

// The class has no meta-object of its own (findChild<OwnSizeTracker*> would
// take any child of that name, and Qt 6.8 refuses it at compile time): found
// by name, then by its C++ type.
OwnSizeTracker* ownSizeTracker(const QWidget& window) {
    return dynamic_cast<OwnSizeTracker*>(
        window.findChild<QObject*>(QStringLiteral("ownSizeTracker"), Qt::FindDirectChildrenOnly));
}

} // namespace

WindowPlatform CurrentWindowPlatform() {
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland")) ? WindowPlatform::SizeOnly
                                                                                : WindowPlatform::ReportsPosition;
}

bool HasOwnSize(const QWidget& window) {
    return !(window.windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized)) &&
           waylandTiledEdges(window) == 0;
}

void TrackOwnSize(QWidget& window) {
    if (!ownSizeTracker(window))
        new OwnSizeTracker(window);
}

std::optional<QColor> ColorFromBgr(qint64 bgr) {
    if (bgr < 0 || bgr > 0xFFFFFF)
        return std::nullopt;
    return QColor(int(bgr & 0xFF), int((bgr >> 8) & 0xFF), int((bgr >> 16) & 0xFF));
}

qint64 BgrFromColor(const QColor& color) {
    const QColor c = color.toRgb();
    return qint64(c.red()) | (qint64(c.green()) << 8) | (qint64(c.blue()) << 16);
}

void ApplyFontSettings(QPlainTextEdit& text1, const FontTexts& font) {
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

void PlaceWindow(QWidget& window, const Settings& settings) {
    if (const auto top = pixelsOf(settings.PosTop))
        window.move(window.pos().x(), *top);
    if (const auto left = pixelsOf(settings.PosLeft))
        window.move(*left, window.pos().y());

    std::optional<int> width = pixelsOf(settings.PosWidth);
    if (width && *width <= 0)
        width.reset();
    std::optional<int> height = pixelsOf(settings.PosHeight);
    if (height && *height <= 0)
        height.reset();
    // The frame adds to the outer size; unknown before the window manager
    // has framed the shown window.
    const QSize extra = frameExtra(window).value_or(QSize(0, 0));
    if (width)
        window.resize(qMax(1, *width - extra.width()), window.height());
    if (height)
        window.resize(window.width(), qMax(1, *height - extra.height()));
    // Placed again: only the newest sizes are kept.
    delete window.findChild<QObject*>(QStringLiteral("outerSizeKeeper"), Qt::FindDirectChildrenOnly);
    if (!frameExtra(window) && (width || height))
        new OuterSizeKeeper(window, width, height);
    TrackOwnSize(window);
}

FontValues CurrentFontValues(const QPlainTextEdit& text1) {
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

GeometryTwips CurrentGeometryTwips(const QWidget& window, WindowPlatform platform) {
    const QRect r = window.frameGeometry();
    GeometryTwips g{qint64(r.y()) * kTwipsPerPixel, qint64(r.x()) * kTwipsPerPixel, qint64(r.width()) * kTwipsPerPixel,
                    qint64(r.height()) * kTwipsPerPixel};
    if (platform == WindowPlatform::ReportsPosition)
        return g;
    g.positionKnown = false;
    std::optional<QSize> own;
    if (HasOwnSize(window))
        own = r.size();
    else if (const auto* tracker = ownSizeTracker(window))
        own = tracker->size();
    g.sizeKnown = own.has_value();
    if (own) {
        g.width = qint64(own->width()) * kTwipsPerPixel;
        g.height = qint64(own->height()) * kTwipsPerPixel;
    }
    return g;
}

void InstallFontSubstitutions() {
    QFont::insertSubstitutions(
        QStringLiteral("ＭＳ ゴシック"),
        {QStringLiteral("Noto Sans Mono CJK JP"), QStringLiteral("Noto Sans CJK JP"), QStringLiteral("Monospace")});
}

} // namespace app
