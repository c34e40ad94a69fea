#pragma once

#include <QProxyStyle>
#include <QStyledItemDelegate>
#include <QValidator>

// The height of one item of the watched-port list; the list shows whole items only.
constexpr int kPortItemHeight = 12;

// Check boxes that fit inside a port item with a pixel to spare above and below, so each item's box
// shows whole and apart from its neighbours'.
class PortItemStyle : public QProxyStyle {
public:
    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override;
};

// An entry field's text and its cursor position.
struct FieldText {
    QString text;
    int cursor = 0;

    friend bool operator==(const FieldText&, const FieldText&) = default;
};

// What a single-line field shows once `edited` has come in: NULs dropped, and of text that brings
// several lines (a CR or an LF each ends one) only the first line of what came in, followed by
// the text that stood after the cursor. What has just come in ends at the cursor. The cursor
// stays on the same character, or at the end of the first line when lines were dropped.
FieldText singleLineText(FieldText edited);

// Keeps the entry field to one line: each item of the list is one line of the port-list file, so
// no item may hold a line break or a NUL. Typed characters never bring one; a paste, a drop or a
// text set from outside may. NULs are dropped, and text that brings several lines keeps its
// first, as single-line fields commonly do.
class SingleLineText : public QValidator {
public:
    using QValidator::QValidator;

    State validate(QString& text, int& cursor) const override;
};

// Draws no more than the first characters of an item that any width of the list can show.
// Laying out a text of megabytes (a long line in the port-list file) at every repaint would
// stall the window; the item itself keeps its whole text.
class ShortenedItemText : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

