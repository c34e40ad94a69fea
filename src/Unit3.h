#pragma once

#include "ConnectionGridModel.h"
#include "logic/ConnectionHistory.h"
#include "logic/PortFilter.h"
#include "platform/NameLookup.h"
#include "platform/TcpTable.h"

#include <QList>
#include <QThread>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// What a survey reads from the system. The defaults are the real kernel table, the system's host
// sources with their cache and the process-wide history; tests put their own in (the resolver
// with settings files and a cache of their own, for one).
struct SurveyServices {
    std::function<std::optional<std::vector<TcpRow>>(const platform::TcpTableQuery&)> readTable;
    // Makes the lookups of one survey, on the survey's worker thread.
    std::function<std::unique_ptr<platform::SurveyNameLookups>()> lookups;
    ConnectionHistory* history = nullptr;

    static SurveyServices system();
};

// Every connection listed in this run of the program, with its host text. It lives as long as
// the process and is touched by one survey worker at a time, so it needs no lock: what a worker
// wrote reaches the window, and the next worker after it, through its feed's finish().
ConnectionHistory& processConnectionHistory();

struct SurveyOutcome {
    bool tableRead = false;
    int listed = 0;
    int newOnes = 0;
};

// What a survey has found and the window has not yet shown. The worker adds to it as it goes; the
// window takes everything waiting once per frame. A row that waits for its lookup is therefore
// shown at the next frame, and a survey of 100,000 known rows reaches the window in a few large
// batches instead of a flood of small ones.
class SurveyFeed {
public:
    struct Batch {
        QList<GridRow> rows;                           // the next rows of the grid, in order
        std::vector<std::pair<int, QByteArray>> hosts;  // names for rows already taken: grid row, host
    };

    void addRow(GridRow row);
    // Gives the row at grid index `row` its host text, in the waiting row if it has not been taken.
    void setHost(int row, QByteArray host);
    Batch take();

    // The worker's last act: what the survey came to. Whoever reads it here also sees everything
    // the run wrote before it, the history included, through the feed's lock.
    void finish(SurveyOutcome outcome);
    // Empty until the worker has finished.
    std::optional<SurveyOutcome> outcome();

private:
    std::mutex mutex_;
    int firstWaitingRow_ = 1;  // grid index of waiting_.rows[0]
    Batch waiting_;
    std::optional<SurveyOutcome> outcome_;
};

// One survey on a worker thread: snapshot the TCP table, keep the rows the port filter passes,
// and hand them to the window in table order through its feed, each new connection with the name
// its one lookup found. The run never touches a widget: the window locks its own controls while
// the run goes on. A run that fails (memory or descriptors exhausted), even after some rows, ends
// like one that could not read the table: nothing listed, nothing new.
class TGetThread : public QThread {
    Q_OBJECT
public:
    TGetThread(PortFilter filter, SurveyServices services, std::shared_ptr<SurveyFeed> feed);
    ~TGetThread() override;

    // Starts the run on a thread of its own. False when no thread could be made (a process or
    // thread limit): the run never happens, and the caller still owns the worker.
    bool startSurvey();

    // A worker not yet deleted. A worker deletes itself through the event loop of the thread that
    // made it, once its own thread has ended, so whoever waits for this must run that loop. The program waits for them briefly at exit.
    static bool anyLeft();

signals:
    // Sent after the survey's outcome has gone into the feed, the last rows before it.
    void surveyFinished();

protected:
    void run() override;

private:
    // A row of the table the filter keeps, with the host text the history held for its key when
    // the survey began, or null.
    struct KeptRow {
        const TcpRow* row;
        const std::string* knownHost;
    };

    void Execute(SurveyOutcome& outcome);
    std::vector<KeptRow> keepRowsAndAskAhead(const std::vector<TcpRow>& table);
    bool RecordConnection(const KeptRow& kept, int rowIndex);
    const QByteArray& shownHost(const std::string* hostText);

    PortFilter filter_;
    SurveyServices services_;
    std::shared_ptr<SurveyFeed> feed_;
    // The names of this run's new connections, asked for before the rows are listed.
    std::unique_ptr<platform::SurveyNameLookups> lookups_;
    // Host texts made into byte arrays once per survey; the rows of one host share one array.
    // Keyed by the history's own copy of the text, which is one for all its entries of that text.
    std::unordered_map<const std::string*, QByteArray> shownHosts_;
};
