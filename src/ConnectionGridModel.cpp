/*
 * Serves a table view from a deque of connection records, turning a record into text only when a
 * cell is asked for. Painting goes through data() to cellText(), while cellBytes() takes the same
 * path except for host names, which it returns unescaped. The three changing methods edit the
 * deque and send the matching model signals, so attached views stay in step with it. Row numbers
 * from outside are one higher than deque positions, because the titles take row 0 and are not
 * stored.
 */
#include "ConnectionGridModel.h"

#include "logic/ConnectionHistory.h"
#include "logic/ShownText.h"
#include "logic/UiTexts.h"

#include <algorithm>

namespace {

QString title(int column)
{
    switch (column) {
    case ConnectionGridModel::StateColumn: return QString::fromStdString(UiTexts::stateColumnTitle());
    case ConnectionGridModel::AddressColumn: return QString::fromStdString(UiTexts::addressColumnTitle());
    case ConnectionGridModel::HostColumn: return QString::fromStdString(UiTexts::hostColumnTitle());
    case ConnectionGridModel::LocalPortColumn: return QString::fromStdString(UiTexts::localPortColumnTitle());
    case ConnectionGridModel::RemotePortColumn: return QString::fromStdString(UiTexts::remotePortColumnTitle());
    }
    return {};
}

}  // namespace

int ConnectionGridModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent means a cell, and cells in a table have no children; the 1 is the title row,
    // present even with no connections.
    return parent.isValid() ? 0 : 1 + int(rows_.size());
}

int ConnectionGridModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant ConnectionGridModel::data(const QModelIndex& index, int role) const
{
    if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole)
        return {};
    return cellText(index.row(), index.column());
}

QString ConnectionGridModel::cellText(int row, int column) const
{
    if (row == 0)
        return title(column);
    // Equality is allowed: with 3 connections, row 3 is the last and reads rows_[2]. The negative
    // test must come first, since the cast would turn -1 into a huge number.
    if (row < 0 || std::size_t(row) > rows_.size())
        return {};
    const GridRow& connection = rows_[std::size_t(row) - 1];
    switch (column) {
    case StateColumn: {
        // Made once: every painted state cell shares one of the two.
        static const QString newState = QString::fromStdString(UiTexts::newConnectionState());
        static const QString ongoingState = QString::fromStdString(UiTexts::ongoingConnectionState());
        return connection.isNew ? newState : ongoingState;
    }
    case AddressColumn: return QString::fromStdString(dottedQuad(connection.remoteAddress));
    case HostColumn:
        return QString::fromStdString(shownText({connection.host.constData(), std::size_t(connection.host.size())}));
    case LocalPortColumn: return QString::number(connection.localPort);
    case RemotePortColumn: return QString::number(connection.remotePort);
    }
    return {};
}

QByteArray ConnectionGridModel::cellBytes(int row, int column) const
{
    // Row 0 fails this test, so the host column's title comes from cellText() below.
    if (column == HostColumn && row >= 1 && std::size_t(row) <= rows_.size())
        return rows_[std::size_t(row) - 1].host;
    return cellText(row, column).toUtf8();
}

void ConnectionGridModel::cutBackToTitles()
{
    // With no connections the range below would run from 1 to 0, which beginRemoveRows() does not
    // accept.
    if (rows_.empty())
        return;
    beginRemoveRows({}, 1, int(rows_.size()));
    rows_.clear();
    endRemoveRows();
}

void ConnectionGridModel::appendRows(QList<GridRow>&& rows)
{
    if (rows.isEmpty())
        return;
    // Both ends are inclusive and must be worked out before the insertion: 3 rows held and 2 added
    // gives 4 to 5.
    const int first = 1 + int(rows_.size());
    beginInsertRows({}, first, first + int(rows.size()) - 1);
    rows_.insert(rows_.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    endInsertRows();
}

void ConnectionGridModel::setHost(int row, const QByteArray& host)
{
    // Row 0 is refused too, as it has no record to hold a host.
    if (row < 1 || std::size_t(row) > rows_.size())
        return;
    rows_[std::size_t(row) - 1].host = host;
    const QModelIndex cell = index(row, HostColumn);
    emit dataChanged(cell, cell, {Qt::DisplayRole});
}
