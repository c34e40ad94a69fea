#pragma once

#include "ConnectionGrid.h"
#include "logic/ConnectionHistory.h"
#include "logic/PortFilter.h"
#include "platform/TcpTable.h"

#include <QElapsedTimer>
#include <QList>
#include <QThread>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class QWidget;

// What a survey reads from the system. The defaults are the real kernel table, the system
// resolver and the process-wide history; tests put their own in.
struct SurveyServices {
    std::function<std::optional<std::vector<TcpRow>>(const platform::TcpTableQuery&)> readTable;
    std::function<std::optional<std::string>(const Ipv4Address&)> lookupHost;
    ConnectionHistory* history = nullptr;

    static SurveyServices system();
};

// Every connection listed in this run of the program, with its host text. It lives as long as
// the process and is touched by one survey worker at a time, so it needs no lock.
ConnectionHistory& processConnectionHistory();

struct SurveyOutcome {
    bool tableRead = false;
    int listed = 0;
    int newOnes = 0;
};

// One survey on a worker thread: snapshot the TCP table, keep the rows the port filter passes,
// and hand them to the window in table order, each new connection with the name its one lookup
// found. The window sees only the signals; the worker never touches a widget.
class TGetThread : public QThread {
    Q_OBJECT
public:
    TGetThread(PortFilter filter, SurveyServices services);
    ~TGetThread() override;

    // The six port controls are locked for the survey and given back their own states after it.
    void lockControls(const std::array<QWidget*, 6>& controls);
    void restoreControls(const std::array<QWidget*, 6>& controls) const;

    // Workers that have not yet finished their run; the program waits for them briefly at exit.
    static bool anyRunning();

signals:
    void rowsFound(const QList<GridRow>& rows);
    void hostResolved(int row, const QString& host);
    void surveyFinished(SurveyOutcome outcome);

protected:
    void run() override;

private:
    bool RecordConnection(GridRow row, int rowIndex);
    void flushRows();
    const QString& shownHost(const std::string& hostText);

    PortFilter filter_;
    SurveyServices services_;
    std::array<bool, 6> savedEnabled_{};
    QList<GridRow> pendingRows_;
    QElapsedTimer sinceFlush_;
    // Host texts made into display strings once per survey; the rows of one host share its string.
    std::unordered_map<std::string, QString> hostTexts_;
};
