#pragma once

#include "logic/PortFilter.h"

#include <QAbstractListModel>
#include <QByteArray>
#include <QString>

#include <vector>

// The watched-port list as the window shows it: one checkable row per port, top to bottom in the
// order of the port-list file until the list is sorted. Each row keeps its text folded to one
// letter case, made once with the row, so a sort or a search compares plain texts.
class PortListModel : public QAbstractListModel {
    Q_OBJECT
public:
    // Every row asks for `itemHeight` pixels; its width is the list's own.
    explicit PortListModel(int itemHeight, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool removeRows(int row, int count, const QModelIndex& parent = {}) override;

    // The rows as texts (the bytes they were made from) and check marks, top to bottom.
    std::vector<WatchedPort> ports() const;
    // Replaces every row.
    void setPorts(const std::vector<WatchedPort>& ports);
    void append(const WatchedPort& port);
    // The first row whose text equals `text`, letter case ignored; -1 if none.
    int rowWithText(const QString& text) const;
    // Ascending text order, letter case ignored; equal texts keep their order. Persistent indexes
    // (the view's selection and current row) stay on their rows.
    void sortByText();

private:
    struct Row {
        QString text;
        // What the list shows: the bytes with whatever would not show as itself written out, so
        // that no item reads as another ("80" followed by a zero-width space is not port 80).
        // The same string as `text` where nothing is written out.
        QString shown;
        // The text folded to one letter case; its first eight UTF-16 units are also packed into
        // two integers, which decide most comparisons without reading the texts.
        QString sortKey;
        quint64 keyHead = 0;
        quint64 keyTail = 0;
        // The bytes as they came, so a text that is not UTF-8 is written back unchanged.
        QByteArray bytes;
        bool checked = false;
    };
    static Row makeRow(const WatchedPort& port);
    static bool sortsBefore(const Row& a, const Row& b);

    int itemHeight_;
    std::vector<Row> rows_;
};
