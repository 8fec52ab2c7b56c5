#pragma once
#include <QRect>
#include <cmath>

namespace wall {

// Window positions are designed and stored in twips: 15 twips to a logical
// pixel.
inline constexpr int kTwipsPerPixel = 15;
inline int TwipsToPixels(double twips) { return int(std::lround(twips / kTwipsPerPixel)); }
inline int PixelsToTwips(int pixels) { return pixels * kTwipsPerPixel; }
inline QRect TwipsRect(int left, int top, int width, int height) {
    return QRect(TwipsToPixels(left), TwipsToPixels(top), TwipsToPixels(width), TwipsToPixels(height));
}

// Vertical layout of the panes for an inner area of the given height: the
// wall grows with the window, the input line and the lower pane keep their
// heights at the bottom. Below the minimum the last layout is kept.
struct PaneLayout {
    bool apply = false;
    int text1Height = 0; // twips
    int messageTop = 0;
    int text2Top = 0;
};
inline PaneLayout VerticalLayout(int innerHeightTwips) {
    if (innerHeightTwips - 1800 <= 0)
        return {};
    return {true, innerHeightTwips - 1800, innerHeightTwips - 1140, innerHeightTwips - 780};
}

} // namespace wall
