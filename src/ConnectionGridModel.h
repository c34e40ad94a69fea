#pragma once

#include "logic/TcpRow.h"

#include <QAbstractTableModel>
#include <QByteArray>
#include <QList>
#include <QString>

#include <deque>

// One listed connection as the grid keeps it: numbers stay numbers, and the texts are made when
// a cell is drawn, so a grid of 100,000 rows stays small.
struct GridRow {
    Ipv4Address remoteAddress{};
    quint16 localPort = 0;
    quint16 remotePort = 0;
    bool isNew = false;  // shown as 新規接続, else 接続中
    QByteArray host;     // as the lookup returned it; empty until it has answered
};
Q_DECLARE_TYPEINFO(GridRow, Q_RELOCATABLE_TYPE);

// The connection grid's contents. Row 0 holds the column titles as an ordinary row, so it scrolls,
// can be selected and copied like any other; connection rows start at row 1.
class ConnectionGridModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { StateColumn, AddressColumn, HostColumn, LocalPortColumn, RemotePortColumn };
    static constexpr int ColumnCount = 5;

    using QAbstractTableModel::QAbstractTableModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // The text shown in a cell; row 0 gives the titles, a cell not yet filled an empty text, and
    // a host name shows as shownText() writes it.
    QString cellText(int row, int column) const;
    // The cell's text as the copy commands put it on the clipboard: a host name exactly as its
    // lookup returned it, every other cell as UTF-8.
    QByteArray cellBytes(int row, int column) const;

    void cutBackToTitles();
    // Moved in: copying would touch the reference count of every row's shared host string, which
    // the survey worker is touching too.
    void appendRows(QList<GridRow>&& rows);
    void setHost(int row, const QByteArray& host);

private:
    // Grid row r is rows_[r - 1]. Kept in blocks, so a growing grid never moves or re-faults
    // the rows it already holds in one long copy while the window waits.
    std::deque<GridRow> rows_;
};
