#include "PortListModel.h"

#include <QSize>
#include <QStringView>

#include <algorithm>

PortListModel::PortListModel(int itemHeight, QObject* parent)
    : QAbstractListModel(parent), itemHeight_(itemHeight)
{
}

PortListModel::Row PortListModel::makeRow(const WatchedPort& port)
{
    Row row;
    row.text = QString::fromUtf8(port.text.data(), qsizetype(port.text.size()));
    row.sortKey = row.text.toCaseFolded();
    row.bytes = QByteArray::fromStdString(port.text);
    row.checked = port.checked;
    return row;
}

int PortListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(rows_.size());
}

QVariant PortListModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Row& row = rows_[std::size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        return row.text;
    case Qt::CheckStateRole:
        return int(row.checked ? Qt::Checked : Qt::Unchecked);
    case Qt::UserRole:
        return row.bytes;
    case Qt::SizeHintRole:
        return QSize(0, itemHeight_);
    default:
        return {};
    }
}

bool PortListModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (role != Qt::CheckStateRole
        || !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return false;
    Row& row = rows_[std::size_t(index.row())];
    const bool checked = value.toInt() == Qt::Checked;
    if (row.checked != checked) {
        row.checked = checked;
        emit dataChanged(index, index, {Qt::CheckStateRole});
    }
    return true;
}

Qt::ItemFlags PortListModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return QAbstractListModel::flags(index);
    return QAbstractListModel::flags(index) | Qt::ItemIsUserCheckable | Qt::ItemIsDragEnabled;
}

bool PortListModel::removeRows(int row, int count, const QModelIndex& parent)
{
    if (parent.isValid() || row < 0 || count < 1 || row + count > rowCount())
        return false;
    beginRemoveRows({}, row, row + count - 1);
    rows_.erase(rows_.begin() + row, rows_.begin() + row + count);
    endRemoveRows();
    return true;
}

std::vector<WatchedPort> PortListModel::ports() const
{
    std::vector<WatchedPort> ports;
    ports.reserve(rows_.size());
    for (const Row& row : rows_)
        ports.push_back({row.bytes.toStdString(), row.checked});
    return ports;
}

void PortListModel::setPorts(const std::vector<WatchedPort>& ports)
{
    beginResetModel();
    rows_.clear();
    rows_.reserve(ports.size());
    for (const WatchedPort& port : ports)
        rows_.push_back(makeRow(port));
    endResetModel();
}

void PortListModel::append(const WatchedPort& port)
{
    const int row = rowCount();
    beginInsertRows({}, row, row);
    rows_.push_back(makeRow(port));
    endInsertRows();
}

int PortListModel::rowWithText(const QString& text) const
{
    const QString folded = text.toCaseFolded();
    const auto found = std::find_if(rows_.begin(), rows_.end(), [&](const Row& row) { return row.sortKey == folded; });
    return found == rows_.end() ? -1 : int(found - rows_.begin());
}

void PortListModel::sortByText()
{
    const int count = rowCount();
    if (count < 2)
        return;
    const auto before = [](const Row& a, const Row& b) { return a.sortKey < b.sortKey; };

    // The list is sorted after each addition, so it is mostly in order already with the new row
    // last: then that row alone moves to its place.
    if (std::is_sorted(rows_.begin(), rows_.end() - 1, before)) {
        const auto place = int(std::upper_bound(rows_.begin(), rows_.end() - 1, rows_.back(), before) - rows_.begin());
        if (place != count - 1) {
            beginMoveRows({}, count - 1, count - 1, {}, place);
            std::rotate(rows_.begin() + place, rows_.end() - 1, rows_.end());
            endMoveRows();
        }
        return;
    }

    // Otherwise the order is worked out on a compact array of the keys (the texts stay where
    // they are), then the rows are put in it at once.
    struct Key {
        QStringView text;
        int row;
    };
    std::vector<Key> order;
    order.reserve(std::size_t(count));
    for (int row = 0; row < count; ++row)
        order.push_back({rows_[std::size_t(row)].sortKey, row});
    std::stable_sort(order.begin(), order.end(), [](const Key& a, const Key& b) { return a.text < b.text; });

    emit layoutAboutToBeChanged({}, VerticalSortHint);
    std::vector<Row> sorted;
    sorted.reserve(std::size_t(count));
    for (const Key& key : order)
        sorted.push_back(std::move(rows_[std::size_t(key.row)]));
    rows_ = std::move(sorted);
    // Only the few indexes something holds on to (the selection, the current row) are moved.
    const QModelIndexList held = persistentIndexList();
    if (!held.isEmpty()) {
        std::vector<int> placeOf(rows_.size());
        for (int place = 0; place < count; ++place)
            placeOf[std::size_t(order[std::size_t(place)].row)] = place;
        QModelIndexList moved;
        moved.reserve(held.size());
        for (const QModelIndex& index : held)
            moved.append(index.isValid() ? this->index(placeOf[std::size_t(index.row())]) : index);
        changePersistentIndexList(held, moved);
    }
    emit layoutChanged({}, VerticalSortHint);
}
