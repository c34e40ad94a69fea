#pragma once

#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <functional>

class QWidget;

// Windows are placed by their outer size, frame and title bar included, the way a user sees them.

// The top-left corner that centres an outer size in `area`: half the difference, truncated
// toward zero, and never a negative coordinate.
QPoint centredCorner(const QRect& area, const QSize& outerSize);

// Centres `window`'s frame in the rectangle `area` gives. A window manager frames a window only
// when it first maps it, so until then `expectedFrame` (the frame of a window already shown, or
// none) stands in for the real one; once the window is framed it is put right if they differ,
// and a window whose frame is larger than the area is made smaller to fit it.
void centreFrame(QWidget* window, std::function<QRect()> area, const QMargins& expectedFrame = {});

// The frame the window manager put around a shown window: its outer rectangle less its own.
QMargins frameOf(const QWidget* window);
