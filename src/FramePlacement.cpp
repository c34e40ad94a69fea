#include "FramePlacement.h"

#include <QEvent>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace {

// Puts a window's frame right the first time the window is exposed, when the window manager has
// framed it and the frame's size is known.
class FramedOnce : public QObject {
public:
    FramedOnce(QWidget* window, std::function<QRect()> area)
        : QObject(window), window_(window), area_(std::move(area))
    {
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Expose && window_ && window_->windowHandle() == watched
            && window_->windowHandle()->isExposed()) {
            const QRect area = area_();
            // Frame included, a window is no larger than the area: a user could not drag it larger.
            const QSize excess = (window_->frameGeometry().size() - area.size()).expandedTo(QSize(0, 0));
            if (excess != QSize(0, 0))
                window_->resize(window_->size() - excess);
            const QPoint corner = centredCorner(area, window_->frameGeometry().size());
            if (window_->pos() != corner)
                window_->move(corner);
            deleteLater();
        }
        return false;
    }

private:
    QPointer<QWidget> window_;
    std::function<QRect()> area_;
};

}  // namespace

QPoint centredCorner(const QRect& area, const QSize& outerSize)
{
    return {std::max(0, area.left() + (area.width() - outerSize.width()) / 2),
            std::max(0, area.top() + (area.height() - outerSize.height()) / 2)};
}

void centreFrame(QWidget* window, std::function<QRect()> area, const QMargins& expectedFrame)
{
    if (window->isVisible() && window->windowHandle() && window->windowHandle()->isExposed()) {
        window->move(centredCorner(area(), window->frameGeometry().size()));
        return;
    }
    // A top-level's position is its frame's corner, also before the frame exists.
    window->move(centredCorner(area(), window->size().grownBy(expectedFrame)));
    window->winId();
    window->windowHandle()->installEventFilter(new FramedOnce(window, std::move(area)));
}

QMargins frameOf(const QWidget* window)
{
    const QRect outer = window->frameGeometry();
    const QRect inner = window->geometry();
    return {inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
            outer.bottom() - inner.bottom()};
}
