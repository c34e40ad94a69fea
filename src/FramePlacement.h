#pragma once

#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <functional>

class QWidget;

// Windows are placed and sized by their outer size, frame and title bar included, the way a user
// sees them. A window manager frames a window only when it first maps it, so until then an
// expected frame (that of a window already shown, or none) stands in for the real one; once the
// window is framed, its size and place are put right where they differ.

// The top-left corner that centres an outer size in `area`: half the difference, truncated
// toward zero, and never a negative coordinate.
QPoint centredCorner(const QRect& area, const QSize& outerSize);

// The inside of a window whose frame is `frame` and whose outer size is `outerSize`: never less
// than 1 × 1 pixel, as X maps no window without area.
QSize insideSize(const QSize& outerSize, const QMargins& frame);

// Sizes `window` so that its frame comes out at `outerSize`, or as near as the window's smallest
// inside allows.
void setOuterSize(QWidget* window, const QSize& outerSize, const QMargins& expectedFrame = {});

// The window's outer size: the one asked for while the window waits for its frame.
QSize outerSize(const QWidget* window);

// Centres `window`'s frame in the rectangle `area` gives; a window whose frame is larger than the
// area is made smaller to fit it.
void centreFrame(QWidget* window, std::function<QRect()> area, const QMargins& expectedFrame = {});

// The window's outer rectangle on the screen, frame and title bar included.
QRect outerRect(const QWidget* window);

// The frame the window manager put around a shown window: its outer rectangle less its own.
QMargins frameOf(const QWidget* window);
