#pragma once

#include <QObject>

#include <array>
#include <functional>

class QCheckBox;
class QKeyEvent;
class QLineEdit;
class QListView;
class QMouseEvent;
class QPushButton;
class QTableView;

// How the connection grid takes the mouse and the keyboard, installed on the grid and its
// viewport. The left button makes the pressed cell's row current and selected (with Shift it
// selects from the current row instead), and a drag extends the selection, scrolling a row at a
// time past the top or the bottom. The right button moves nothing: it only opens the menu. The
// grid has no copy key and no search by typing.
class GridPointerRules : public QObject {
public:
    // `mouseDown` is told of every button pressed on the grid before the rules act on it.
    GridPointerRules(QTableView* grid, std::function<void(Qt::MouseButton)> mouseDown, QObject* parent);

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool press(const QMouseEvent* mouse);
    bool drag(const QMouseEvent* mouse);
    bool release(const QMouseEvent* mouse);
    static bool keyPress(const QKeyEvent* key);
    // Selects whole rows from the current one to `row`; the current row stays.
    void selectRowsFromCurrentTo(int row);

    QTableView* grid_;
    // Kept from the start: events still reach the filter while the grid is being destroyed, when
    // the grid can no longer be asked for its viewport.
    QWidget* viewport_;
    std::function<void(Qt::MouseButton)> mouseDown_;
    // A left-button drag is extending the selection.
    bool draggingSelection_ = false;
};

// How the window's other controls take the mouse and the keyboard, one rule per control. What a
// rule leads to is the window's, through the handlers given.
class ControlInputRules : public QObject {
public:
    struct Controls {
        std::array<QPushButton*, 3> buttons;
        QLineEdit* portEntry;
        QListView* portList;
        QCheckBox* stayOnTop;
        QWidget* statusBar;
    };
    struct Handlers {
        // Whether a character typed into the port entry is taken.
        std::function<bool(QChar)> acceptsTyped;
        // A click has selected an item of the port list.
        std::function<void()> portItemClicked;
        // The stay-on-top box was released over itself and has changed its mark.
        std::function<void()> stayOnTopReleased;
        std::function<void()> statusBarResized;
    };

    ControlInputRules(const Controls& controls, Handlers handlers, QObject* parent);

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    static bool enterPressesButton(QPushButton* button, const QKeyEvent* key);
    bool typedIntoPortEntry(const QKeyEvent* key) const;
    bool portListPress(const QMouseEvent* mouse) const;
    void stayOnTopRelease(const QMouseEvent* mouse);

    Controls controls_;
    // Kept from the start, as the grid's: the list may be gone before the other controls are.
    QWidget* portListViewport_;
    Handlers handlers_;
};
