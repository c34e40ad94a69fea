#include "ConnectionGridModel.h"

#include "logic/ConnectionHistory.h"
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

// Characters a name may hold that would not show as themselves: control characters (C0, DEL,
// C1), which draw as boxes or nothing, and the bidirectional controls, which reorder the text
// around them so that a name reads as another.
bool isHiddenCharacter(QChar c)
{
    if (c.category() == QChar::Other_Control)
        return true;
    switch (c.unicode()) {
    case 0x061C:  // arabic letter mark
    case 0x200E:  // left-to-right and right-to-left marks
    case 0x200F:
        return true;
    }
    return (c.unicode() >= 0x202A && c.unicode() <= 0x202E) || (c.unicode() >= 0x2066 && c.unicode() <= 0x2069);
}

// UTF-8 text with each hidden character written out: \xNN below 0x80, else \uNNNN.
QString shownText(QByteArrayView utf8)
{
    QString shown = QString::fromUtf8(utf8);
    if (std::none_of(shown.cbegin(), shown.cend(), isHiddenCharacter))
        return shown;
    QString escaped;
    for (const QChar c : shown) {
        if (!isHiddenCharacter(c))
            escaped += c;
        else if (c.unicode() < 0x80)
            escaped += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            escaped += QStringLiteral("\\u") + QString::number(c.unicode(), 16).toUpper().rightJustified(4, u'0');
    }
    return escaped;
}

// A host name as faithfully as a text can show it: UTF-8 as it reads, each byte that is not part
// of a valid UTF-8 sequence as \xNN, so no byte is lost to a replacement character, and each
// hidden character written out.
QString shownHostName(const QByteArray& bytes)
{
    if (bytes.isValidUtf8())
        return shownText(bytes);
    QString shown;
    for (qsizetype at = 0; at < bytes.size();) {
        qsizetype length = 1;
        while (length <= 4 && at + length <= bytes.size()
               && !QByteArrayView(bytes).sliced(at, length).isValidUtf8())
            ++length;
        if (length <= 4 && at + length <= bytes.size()) {
            shown += shownText(QByteArrayView(bytes).sliced(at, length));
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
    case StateColumn: {
        // Made once: every painted state cell shares one of the two.
        static const QString newState = QString::fromStdString(UiTexts::newConnectionState());
        static const QString ongoingState = QString::fromStdString(UiTexts::ongoingConnectionState());
        return connection.isNew ? newState : ongoingState;
    }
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
