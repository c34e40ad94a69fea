#include "PortListModel.h"

#include "logic/ShownText.h"

#include <QSize>
#include <QStringView>

#include <algorithm>
#include <utility>

PortListModel::PortListModel(int itemHeight, QObject* parent)
    : QAbstractListModel(parent), itemHeight_(itemHeight)
{
}

namespace {

// Four UTF-16 units from `units` as one number that orders as they do; missing units count as 0.
// Texts whose numbers differ order as the numbers do; equal numbers leave the order open.
quint64 packedUnits(QStringView units)
{
    quint64 value = 0;
    for (qsizetype i = 0; i < 4; ++i)
        value = value << 16 | (i < units.size() ? units[i].unicode() : 0u);
    return value;
}

}  // namespace

PortListModel::Row PortListModel::makeRow(const WatchedPort& port)
{
    Row row;
    row.text = QString::fromUtf8(port.text.data(), qsizetype(port.text.size()));
    const std::string shown = shownText(port.text);
    row.shown = shown == port.text ? row.text : QString::fromStdString(shown);
    row.sortKey = row.text.toCaseFolded();
    row.keyHead = packedUnits(row.sortKey);
    row.keyTail = packedUnits(QStringView(row.sortKey).mid(4));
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
        return row.shown;
    case Qt::EditRole:
        return row.text;
    case Qt::CheckStateRole:
        return int(row.checked ? Qt::Checked : Qt::Unchecked);
    case Qt::UserRole:
        return row.bytes;
    case Qt::SizeHintRole:
        // The width is the list's own: items span the list and are cut at its edge.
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
    // Room for additions: the first ones after a load do not move every row.
    rows_.reserve(ports.size() + ports.size() / 4 + 16);
    for (const WatchedPort& port : ports)
        rows_.push_back(makeRow(port));
    endResetModel();
}

bool PortListModel::sortsBefore(const Row& a, const Row& b)
{
    if (a.keyHead != b.keyHead)
        return a.keyHead < b.keyHead;
    if (a.keyTail != b.keyTail)
        return a.keyTail < b.keyTail;
    return a.sortKey < b.sortKey;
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

    // The list is sorted after each addition, so it is mostly in order already with the new row
    // last: then that row alone moves to its place.
    if (std::is_sorted(rows_.begin(), rows_.end() - 1, sortsBefore)) {
        const auto place = int(std::upper_bound(rows_.begin(), rows_.end() - 1, rows_.back(), sortsBefore) - rows_.begin());
        if (place != count - 1) {
            beginMoveRows({}, count - 1, count - 1, {}, place);
            std::rotate(rows_.begin() + place, rows_.end() - 1, rows_.end());
            endMoveRows();
        }
        return;
    }

    // Otherwise the order is worked out on a compact array of the packed keys, and the rows are
    // put in it at once. Equal texts are ordered by their rows, which keeps their order without
    // the buffer a stable sort takes.
    struct Key {
        quint64 head;
        quint64 tail;
        int row;
    };
    std::vector<Key> order;
    order.reserve(std::size_t(count));
    for (int row = 0; row < count; ++row)
        order.push_back({rows_[std::size_t(row)].keyHead, rows_[std::size_t(row)].keyTail, row});
    std::sort(order.begin(), order.end(), [this](const Key& a, const Key& b) {
        if (a.head != b.head)
            return a.head < b.head;
        if (a.tail != b.tail)
            return a.tail < b.tail;
        const int byText = QStringView(rows_[std::size_t(a.row)].sortKey).compare(rows_[std::size_t(b.row)].sortKey);
        return byText != 0 ? byText < 0 : a.row < b.row;
    });

    emit layoutAboutToBeChanged({}, VerticalSortHint);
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
    // The rows move in place, one cycle of the permutation at a time.
    for (int start = 0; start < count; ++start) {
        if (order[std::size_t(start)].row < 0)
            continue;
        Row first = std::move(rows_[std::size_t(start)]);
        int place = start;
        for (;;) {
            const int from = std::exchange(order[std::size_t(place)].row, -1);
            if (from == start) {
                rows_[std::size_t(place)] = std::move(first);
                break;
            }
            rows_[std::size_t(place)] = std::move(rows_[std::size_t(from)]);
            place = from;
        }
    }
    emit layoutChanged({}, VerticalSortHint);
}
