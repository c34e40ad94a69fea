/*
 * Two event filters see the input of their widgets first: returning true consumes an event,
 * returning false passes it on to the widget. The grid's filter takes over selection by mouse: a
 * left press on a cell starts a drag, moves extend the rows from the current one, and a left
 * release ends it. The filter for the other controls sorts events by watched object and type, then
 * calls the handlers it was given. Some rules there replace the control's own response, while
 * others only observe and let the event through.
 */
#include "InputRules.h"

#include <QCheckBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>

#include <algorithm>

// ---- The grid ---------------------------------------------------------------------------------

GridPointerRules::GridPointerRules(QTableView* grid, std::function<void(Qt::MouseButton)> mouseDown,
                                   QObject* parent)
    : QObject(parent), grid_(grid), viewport_(grid->viewport()), mouseDown_(std::move(mouseDown))
{
    // A scroll area's mouse events arrive at its viewport and its key events at the view itself,
    // so both are filtered.
    viewport_->installEventFilter(this);
    grid_->installEventFilter(this);
}

bool GridPointerRules::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == grid_ && event->type() == QEvent::KeyPress)
        return keyPress(static_cast<const QKeyEvent*>(event));
    if (watched != viewport_)
        return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    // Qt sends a double click in place of the second press, so it follows the same path; otherwise
    // the view's own handling would run for it.
    case QEvent::MouseButtonDblClick:
        return press(static_cast<const QMouseEvent*>(event));
    case QEvent::MouseMove:
        return drag(static_cast<const QMouseEvent*>(event));
    case QEvent::MouseButtonRelease:
        return release(static_cast<const QMouseEvent*>(event));
    default:
        return false;
    }
}

bool GridPointerRules::press(const QMouseEvent* mouse)
{
    mouseDown_(mouse->button());
    // Any new press ends a running drag, also a right press while the left button is held; later
    // moves of that hold then select nothing.
    draggingSelection_ = false;
    // Only the left button moves the current cell; the right one opens the menu on it.
    if (mouse->button() != Qt::LeftButton)
        return true;
    const QModelIndex cell = grid_->indexAt(mouse->position().toPoint());
    if (!cell.isValid())
        return true;
    // Extending the selection leaves the current row where the selection began.
    if (mouse->modifiers() & Qt::ShiftModifier) {
        selectRowsFromCurrentTo(cell.row());
    } else {
        // This call selects by the view's own settings, so the explicit select after it leaves
        // exactly the pressed row selected.
        grid_->setCurrentIndex(cell);
        grid_->selectionModel()->select(cell, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    draggingSelection_ = true;
    return true;
}

bool GridPointerRules::drag(const QMouseEvent* mouse)
{
    if (!(mouse->buttons() & Qt::LeftButton))
        return false;
    // The hold did not begin on a cell, or another press ended it. The move is still consumed, so
    // the view starts no selection of its own.
    if (!draggingSelection_)
        return true;
    const QPoint at = mouse->position().toPoint();
    const int viewportHeight = viewport_->height();
    QScrollBar* rows = grid_->verticalScrollBar();
    // Each move event past an edge scrolls one step, and the row is then read at that edge: in a
    // viewport 200 high, y = 230 scrolls down once and reads at y = 199.
    if (at.y() < 0)
        rows->setValue(rows->value() - 1);
    else if (at.y() >= viewportHeight)
        rows->setValue(rows->value() + 1);
    int row = grid_->rowAt(std::clamp(at.y(), 0, viewportHeight - 1));
    // rowAt() gives -1 in the blank space below the last row, which here counts as the last row.
    if (row < 0)
        row = grid_->model()->rowCount() - 1;
    selectRowsFromCurrentTo(row);
    return true;
}

bool GridPointerRules::release(const QMouseEvent* mouse)
{
    if (mouse->button() == Qt::LeftButton)
        draggingSelection_ = false;
    // Releases are consumed like the presses before them, so the view does not get half a click.
    return mouse->button() != Qt::NoButton;
}

// True withholds the key from the view. A letter is consumed, while arrow keys, which carry no
// text, and Enter, whose text is not printable, still reach it.
bool GridPointerRules::keyPress(const QKeyEvent* key)
{
    // The clipboard changes only through the menu, and the current row only by moving it.
    return key->matches(QKeySequence::Copy) || (!key->text().isEmpty() && key->text().front().isPrint());
}

void GridPointerRules::selectRowsFromCurrentTo(int row)
{
    const QAbstractItemModel* model = grid_->model();
    // With no current cell row() is -1, and the range then starts at row 0.
    const int current = std::max(0, grid_->currentIndex().row());
    const int last = model->columnCount() - 1;
    // With current row 5 and `row` 2 this selects rows 2 to 5. The old selection is replaced each
    // time, so dragging back shrinks it, and the current index is not touched.
    grid_->selectionModel()->select(QItemSelection(model->index(std::min(current, row), 0),
                                                   model->index(std::max(current, row), last)),
                                    QItemSelectionModel::ClearAndSelect);
}

// ---- The other controls -----------------------------------------------------------------------

ControlInputRules::ControlInputRules(const Controls& controls, Handlers handlers, QObject* parent)
    : QObject(parent), controls_(controls), portListViewport_(controls.portList->viewport()),
      handlers_(std::move(handlers))
{
    for (QPushButton* button : controls_.buttons)
        button->installEventFilter(this);
    controls_.portEntry->installEventFilter(this);
    portListViewport_->installEventFilter(this);
    controls_.stayOnTop->installEventFilter(this);
    controls_.statusBar->installEventFilter(this);
}

bool ControlInputRules::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type == QEvent::KeyPress) {
        const auto* key = static_cast<const QKeyEvent*>(event);
        if (const auto button = std::ranges::find(controls_.buttons, watched); button != controls_.buttons.end())
            return enterPressesButton(*button, key);
        if (watched == controls_.portEntry)
            return typedIntoPortEntry(key);
        return false;
    }
    if (watched == portListViewport_
        && (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick))
        return portListPress(static_cast<const QMouseEvent*>(event));
    // Both events below are only observed: false is returned after them, so the control handles
    // them as usual.
    if (watched == controls_.stayOnTop && type == QEvent::MouseButtonRelease)
        stayOnTopRelease(static_cast<const QMouseEvent*>(event));
    else if (watched == controls_.statusBar && type == QEvent::Resize)
        handlers_.statusBarResized();
    return false;
}

// Enter on the keypad carries KeypadModifier, so that flag is ignored; with Shift or Ctrl held the
// key goes on to the button.
bool ControlInputRules::enterPressesButton(QPushButton* button, const QKeyEvent* key)
{
    // Enter presses the focused button, as the space bar does.
    if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !(key->modifiers() & ~Qt::KeypadModifier)) {
        // The click follows after a short pressed-down animation, so its action runs after this
        // filter has returned.
        button->animateClick();
        return true;
    }
    return false;
}

bool ControlInputRules::typedIntoPortEntry(const QKeyEvent* key) const
{
    // Only typed characters are filtered: editing keys, Tab and shortcuts such as paste pass.
    const bool editingKey = key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab
        || key->key() == Qt::Key_Delete || (key->modifiers() & Qt::ControlModifier);
    if (editingKey)
        return false;
    // Keys without text pass, as all_of is true for an empty range. One refused character blocks
    // the whole key event. Backspace carries a control character as its text, so it too depends on
    // acceptsTyped.
    return !std::ranges::all_of(key->text(), handlers_.acceptsTyped);
}

bool ControlInputRules::portListPress(const QMouseEvent* mouse) const
{
    if (mouse->button() != Qt::LeftButton)
        return false;
    QListView* list = controls_.portList;
    const QModelIndex item = list->indexAt(mouse->position().toPoint());
    // A click below the items or with Ctrl never takes the selection away: the delete button
    // always has an item to remove while it is enabled.
    if (!item.isValid())
        return true;
    // A click anywhere on an item selects it, its check box included.
    list->selectionModel()->setCurrentIndex(item, QItemSelectionModel::ClearAndSelect);
    // Called after the selection has changed, so the handler finds the clicked item current.
    handlers_.portItemClicked();
    // A plain press goes on to the list, which handles the check box and dragging. With a modifier
    // it stops here, or the list could toggle or extend the selection just made.
    return mouse->modifiers() != Qt::NoModifier;
}

// A release outside the box does not count. The queued call is tied to this object and is dropped
// if the object is destroyed first.
void ControlInputRules::stayOnTopRelease(const QMouseEvent* mouse)
{
    // The box changes its mark only after this event: the handler runs once it has.
    if (controls_.stayOnTop->rect().contains(mouse->position().toPoint()))
        QMetaObject::invokeMethod(this, handlers_.stayOnTopReleased, Qt::QueuedConnection);
}
