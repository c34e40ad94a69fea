#include "Unit3.h"

#include "platform/Resolver.h"

#include <QAbstractEventDispatcher>

#include <atomic>
#include <exception>

namespace {

// Workers from their creation to their deletion.
std::atomic<int> workersLeft{0};

// The worker runs no event loop, yet a thread gets an event dispatcher before its run begins,
// and the default one opens descriptors and aborts the process when it cannot. This one holds
// nothing, so a survey starts even when the process has no descriptor left, and fails there
// like any other table it cannot read.
class NoEventLoop : public QAbstractEventDispatcher {
public:
    bool processEvents(QEventLoop::ProcessEventsFlags) override { return false; }
    void registerSocketNotifier(QSocketNotifier*) override {}
    void unregisterSocketNotifier(QSocketNotifier*) override {}
    void registerTimer(int, qint64, Qt::TimerType, QObject*) override {}
    bool unregisterTimer(int) override { return false; }
    bool unregisterTimers(QObject*) override { return false; }
    QList<TimerInfo> registeredTimers(QObject*) const override { return {}; }
    int remainingTime(int) override { return -1; }
    void wakeUp() override {}
    void interrupt() override {}
};

}  // namespace

SurveyServices SurveyServices::system()
{
    // One reader for the process, never destroyed: its choice of request holds for every survey,
    // and a worker still reading when the window goes keeps a reader to read with.
    static auto* tableReader = new platform::TcpTableReader;
    return {[](const platform::TcpTableQuery& query) { return tableReader->read(query); },
            [] { return std::make_unique<platform::ResolverLookups>(); }, &processConnectionHistory()};
}

ConnectionHistory& processConnectionHistory()
{
    // Never destroyed: a worker stuck in a lookup may still use it while the process exits.
    static auto* history = new ConnectionHistory;
    return *history;
}

void SurveyFeed::addRow(GridRow row)
{
    const std::lock_guard lock(mutex_);
    waiting_.rows.append(std::move(row));
}

void SurveyFeed::setHost(int row, QByteArray host)
{
    const std::lock_guard lock(mutex_);
    if (row >= firstWaitingRow_)
        waiting_.rows[row - firstWaitingRow_].host = std::move(host);
    else
        waiting_.hosts.emplace_back(row, std::move(host));
}

SurveyFeed::Batch SurveyFeed::take()
{
    const std::lock_guard lock(mutex_);
    firstWaitingRow_ += int(waiting_.rows.size());
    return std::exchange(waiting_, {});
}

void SurveyFeed::finish(SurveyOutcome outcome)
{
    const std::lock_guard lock(mutex_);
    outcome_ = outcome;
}

std::optional<SurveyOutcome> SurveyFeed::outcome()
{
    const std::lock_guard lock(mutex_);
    return outcome_;
}

TGetThread::TGetThread(PortFilter filter, SurveyServices services, std::shared_ptr<SurveyFeed> feed)
    : filter_(std::move(filter)), services_(std::move(services)), feed_(std::move(feed))
{
    ++workersLeft;
    connect(this, &QThread::finished, this, &QObject::deleteLater);
    setEventDispatcher(new NoEventLoop);
}

TGetThread::~TGetThread()
{
    --workersLeft;
}

bool TGetThread::startSurvey()
{
    start();
    // start() tells of a thread it could not create only by a warning; such a thread is neither
    // running nor finished.
    if (isRunning() || isFinished())
        return true;
    // The thread never took the dispatcher over, so nothing else will free it.
    delete eventDispatcher();
    return false;
}

bool TGetThread::anyLeft()
{
    return workersLeft.load() > 0;
}

void TGetThread::run()
{
    SurveyOutcome outcome;
    try {
        Execute(outcome);
    } catch (const std::exception&) {
        // Out of memory or descriptors: a part of the table is no answer, so the survey ends as
        // one that could not read it, and the window takes back the rows it was given. What the
        // failure held is free again by now.
        outcome = {};
    }
    // Lookups asked ahead that no row waits for any more are dropped with the survey's answers.
    lookups_.reset();
    feed_->finish(outcome);
    emit surveyFinished();
}

void TGetThread::Execute(SurveyOutcome& outcome)
{
    platform::TcpTableQuery query;
    if (!filter_.allPorts())
        query.ports = filter_.candidatePorts();

    if (const auto table = services_.readTable(query)) {
        outcome.tableRead = true;
        lookups_ = services_.lookups();
        const std::vector<KeptRow> kept = keepRowsAndAskAhead(*table);
        int rowIndex = 1;
        for (const KeptRow& row : kept) {
            // The window has gone: nobody is left to show the rest.
            if (isInterruptionRequested())
                break;
            if (RecordConnection(row, rowIndex))
                ++outcome.newOnes;
            // Counted as it goes, so a run cut short still counts the rows the grid shows.
            outcome.listed = rowIndex++;
        }
    }
}

// One pass over the table: the rows the filter keeps, in table order, each with the host text the
// history holds for its key. The addresses of the rows it lacks are asked for ahead, in row order:
// their lookups then run side by side while the rows wait for them in turn.
std::vector<TGetThread::KeptRow> TGetThread::keepRowsAndAskAhead(const std::vector<TcpRow>& table)
{
    std::vector<KeptRow> kept;
    kept.reserve(table.size());
    std::vector<Ipv4Address> wanted;
    for (const TcpRow& row : table) {
        if (!filter_.keeps(row))
            continue;
        const std::string* known = services_.history->find({row.remoteAddress, row.localPort, row.remotePort});
        if (!known)
            wanted.push_back(row.remoteAddress);
        kept.push_back({&row, known});
    }
    lookups_->askAhead(wanted);
    return kept;
}

bool TGetThread::RecordConnection(const KeptRow& kept, int rowIndex)
{
    const TcpRow& connection = *kept.row;
    const ConnectionKey key{connection.remoteAddress, connection.localPort, connection.remotePort};
    GridRow row{connection.remoteAddress, connection.localPort, connection.remotePort, false, {}};
    // A key the history lacked when the survey began may have come in with an earlier row of
    // this survey, one that differs only in its local address.
    const std::string* known = kept.knownHost ? kept.knownHost : services_.history->find(key);
    if (known) {
        row.host = shownHost(known);
        feed_->addRow(std::move(row));
        return false;
    }

    // The row is in the feed as new before its lookup blocks; its name follows when it returns.
    row.isNew = true;
    feed_->addRow(row);
    std::string hostText = lookups_->answer(row.remoteAddress).value_or(dottedQuad(row.remoteAddress));
    feed_->setHost(rowIndex, QByteArray::fromStdString(hostText));
    services_.history->insert(key, std::move(hostText));
    return true;
}

const QByteArray& TGetThread::shownHost(const std::string* hostText)
{
    auto entry = shownHosts_.find(hostText);
    if (entry == shownHosts_.end())
        entry = shownHosts_.emplace(hostText, QByteArray::fromStdString(*hostText)).first;
    return entry->second;
}
