#include "FramePlacement.h"

#include <QEvent>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <optional>

namespace {

bool isFramed(const QWidget* window)
{
    return window->isVisible() && window->windowHandle() && window->windowHandle()->isExposed();
}

// Puts a window's size and place right the first time the window is exposed, when the window
// manager has framed it and the frame's size is known. One per window, whatever asked for it.
class FramedOnce : public QObject {
public:
    static FramedOnce* pending(const QWidget* window)
    {
        // Found by name: without a meta-object of its own, a cast by type would take any child.
        return dynamic_cast<FramedOnce*>(
            window->findChild<QObject*>(QStringLiteral("FramedOnce"), Qt::FindDirectChildrenOnly));
    }

    static FramedOnce* of(QWidget* window)
    {
        if (FramedOnce* existing = pending(window))
            return existing;
        window->winId();
        auto* framing = new FramedOnce(window);
        window->windowHandle()->installEventFilter(framing);
        return framing;
    }

    std::optional<QSize> outerSize;
    std::function<QRect()> area;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Expose && window_ && window_->windowHandle() == watched
            && window_->windowHandle()->isExposed()) {
            const QMargins frame = frameOf(window_);
            QSize inside = outerSize ? insideSize(*outerSize, frame) : window_->size();
            QRect placed(window_->geometry().topLeft(), inside);
            if (area) {
                const QRect bounds = area();
                // Frame included, a window is no larger than the area: a user could not drag it larger.
                inside = inside.boundedTo(insideSize(bounds.size(), frame));
                const QPoint corner = centredCorner(bounds, inside.grownBy(frame));
                placed = QRect(corner + QPoint(frame.left(), frame.top()), inside);
            }
            // Size and place in one request, so the window moves once.
            if (placed != window_->geometry())
                window_->setGeometry(placed);
            watched->removeEventFilter(this);
            setParent(nullptr);  // a later request on the same window makes a fresh one
            deleteLater();
        }
        return false;
    }

private:
    explicit FramedOnce(QWidget* window) : QObject(window), window_(window)
    {
        setObjectName(QStringLiteral("FramedOnce"));
    }

    QPointer<QWidget> window_;
};

}  // namespace

QPoint centredCorner(const QRect& area, const QSize& outerSize)
{
    return {std::max(0, area.left() + (area.width() - outerSize.width()) / 2),
            std::max(0, area.top() + (area.height() - outerSize.height()) / 2)};
}

QSize insideSize(const QSize& outerSize, const QMargins& frame)
{
    return outerSize.shrunkBy(frame).expandedTo(QSize(1, 1));
}

void setOuterSize(QWidget* window, const QSize& outerSize, const QMargins& expectedFrame)
{
    if (isFramed(window)) {
        window->resize(insideSize(outerSize, frameOf(window)));
        return;
    }
    window->resize(insideSize(outerSize, expectedFrame));
    FramedOnce::of(window)->outerSize = outerSize;
}

void centreFrame(QWidget* window, std::function<QRect()> area, const QMargins& expectedFrame)
{
    if (isFramed(window)) {
        window->move(centredCorner(area(), outerRect(window).size()));
        return;
    }
    // A top-level's position is its frame's corner, also before the frame exists.
    window->move(centredCorner(area(), window->size().grownBy(expectedFrame)));
    FramedOnce::of(window)->area = std::move(area);
}

QSize outerSize(const QWidget* window)
{
    if (const FramedOnce* framing = FramedOnce::pending(window); framing && framing->outerSize)
        return *framing->outerSize;
    return window->size().grownBy(frameOf(window));
}

QRect outerRect(const QWidget* window)
{
    return window->geometry().marginsAdded(frameOf(window));
}

QMargins frameOf(const QWidget* window)
{
    // Asked of the native window each time: the widget's own copy can lag behind the window
    // manager's reparenting.
    const QWindow* native = window->windowHandle();
    return native && window->isVisible() ? native->frameMargins() : QMargins();
}
