#include "Unit3.h"

#include "platform/NameLookup.h"

#include <QWidget>

#include <atomic>

namespace {

std::atomic<int> workersRunning{0};

// Rows go to the window in batches about one frame apart: a call per row would repaint per row.
constexpr qint64 kFlushIntervalMs = 16;

}  // namespace

SurveyServices SurveyServices::system()
{
    return {platform::readTcpTable, platform::lookupHostName, &processConnectionHistory()};
}

ConnectionHistory& processConnectionHistory()
{
    // Never destroyed: a worker stuck in a lookup may still use it while the process exits.
    static auto* history = new ConnectionHistory;
    return *history;
}

TGetThread::TGetThread(PortFilter filter, SurveyServices services)
    : filter_(std::move(filter)), services_(std::move(services))
{
    ++workersRunning;
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

TGetThread::~TGetThread() = default;

bool TGetThread::anyRunning()
{
    return workersRunning.load() > 0;
}

void TGetThread::lockControls(const std::array<QWidget*, 6>& controls)
{
    for (std::size_t i = 0; i < controls.size(); ++i)
        savedEnabled_[i] = controls[i]->isEnabled();
    for (QWidget* control : controls)
        control->setEnabled(false);
}

void TGetThread::restoreControls(const std::array<QWidget*, 6>& controls) const
{
    for (std::size_t i = 0; i < controls.size(); ++i)
        controls[i]->setEnabled(savedEnabled_[i]);
}

void TGetThread::run()
{
    platform::TcpTableQuery query;
    if (!filter_.allPorts())
        query.ports = filter_.candidatePorts();

    SurveyOutcome outcome;
    if (const auto table = services_.readTable(query)) {
        outcome.tableRead = true;
        int rowIndex = 1;
        sinceFlush_.start();
        for (const TcpRow& row : *table) {
            // The window has gone: nobody is left to show the rest.
            if (isInterruptionRequested())
                break;
            if (!filter_.keeps(row))
                continue;
            const GridRow listed{row.remoteAddress, row.localPort, row.remotePort, false, {}};
            if (RecordConnection(listed, rowIndex))
                ++outcome.newOnes;
            ++rowIndex;
        }
        flushRows();
        outcome.listed = rowIndex - 1;
    }
    emit surveyFinished(outcome);
    --workersRunning;
}

bool TGetThread::RecordConnection(GridRow row, int rowIndex)
{
    const ConnectionKey key{row.remoteAddress, row.localPort, row.remotePort};
    if (const std::string* known = services_.history->find(key)) {
        row.host = shownHost(*known);
        pendingRows_.append(std::move(row));
        if (sinceFlush_.elapsed() >= kFlushIntervalMs)
            flushRows();
        return false;
    }

    // The row shows as new before its lookup blocks, and its name follows when the lookup returns.
    row.isNew = true;
    pendingRows_.append(row);
    flushRows();
    std::string hostText = services_.lookupHost(row.remoteAddress).value_or(dottedQuad(row.remoteAddress));
    emit hostResolved(rowIndex, QString::fromStdString(hostText));
    services_.history->insert(key, std::move(hostText));
    return true;
}

const QString& TGetThread::shownHost(const std::string& hostText)
{
    auto entry = hostTexts_.find(hostText);
    if (entry == hostTexts_.end())
        entry = hostTexts_.emplace(hostText, QString::fromStdString(hostText)).first;
    return entry->second;
}

void TGetThread::flushRows()
{
    if (!pendingRows_.isEmpty()) {
        emit rowsFound(pendingRows_);
        pendingRows_ = {};
    }
    sinceFlush_.restart();
}
