#include "ConnectionGridModel.h"

#include "logic/ConnectionHistory.h"

namespace {

QString title(int column)
{
    switch (column) {
    case ConnectionGridModel::StateColumn: return QStringLiteral("状態");
    case ConnectionGridModel::AddressColumn: return QStringLiteral("接続ＩＰアドレス");
    case ConnectionGridModel::HostColumn: return QStringLiteral("接続ホスト");
    case ConnectionGridModel::LocalPortColumn: return QStringLiteral("ﾛｰｶﾙﾎﾟｰﾄ");
    case ConnectionGridModel::RemotePortColumn: return QStringLiteral("相手ポート");
    }
    return {};
}

// A host name as faithfully as a text can show it: UTF-8 as it reads, and each byte that is not
// part of a valid UTF-8 sequence as \xNN, so no byte is lost to a replacement character.
QString shownHostName(const QByteArray& bytes)
{
    if (bytes.isValidUtf8())
        return QString::fromUtf8(bytes);
    QString shown;
    for (qsizetype at = 0; at < bytes.size();) {
        qsizetype length = 1;
        while (length <= 4 && at + length <= bytes.size()
               && !QByteArrayView(bytes).sliced(at, length).isValidUtf8())
            ++length;
        if (length <= 4 && at + length <= bytes.size()) {
            shown += QString::fromUtf8(QByteArrayView(bytes).sliced(at, length));
            at += length;
        } else {
            shown += QStringLiteral("\\x%1").arg(quint8(bytes[at]), 2, 16, QLatin1Char('0'));
            ++at;
        }
    }
    return shown;
}

}  // namespace

int ConnectionGridModel::rowCount(const QModelIndex& parent) const
{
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
    if (row < 0 || std::size_t(row) > rows_.size())
        return {};
    const GridRow& connection = rows_[std::size_t(row) - 1];
    switch (column) {
    case StateColumn: return connection.isNew ? QStringLiteral("新規接続") : QStringLiteral("接続中");
    case AddressColumn: return QString::fromStdString(dottedQuad(connection.remoteAddress));
    case HostColumn: return shownHostName(connection.host);
    case LocalPortColumn: return QString::number(connection.localPort);
    case RemotePortColumn: return QString::number(connection.remotePort);
    }
    return {};
}

QByteArray ConnectionGridModel::cellBytes(int row, int column) const
{
    if (column == HostColumn && row >= 1 && std::size_t(row) <= rows_.size())
        return rows_[std::size_t(row) - 1].host;
    return cellText(row, column).toUtf8();
}

void ConnectionGridModel::cutBackToTitles()
{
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
    const int first = 1 + int(rows_.size());
    beginInsertRows({}, first, first + int(rows.size()) - 1);
    rows_.insert(rows_.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    endInsertRows();
}

void ConnectionGridModel::setHost(int row, const QByteArray& host)
{
    if (row < 1 || std::size_t(row) > rows_.size())
        return;
    rows_[std::size_t(row) - 1].host = host;
    const QModelIndex cell = index(row, HostColumn);
    emit dataChanged(cell, cell, {Qt::DisplayRole});
}
