#pragma once

// The one place the benchmark builds the main window's survey services and presses Survey: a
// change in how a survey is given its table, lookups or history is made here alone.

#include "Unit1.h"
#include "Unit3.h"
#include "logic/TcpRow.h"
#include "support/MachinePauses.h"

#include <QTimer>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bench {

// The services of the program's own start-up, with `history` in place of the process's when one
// is given.
SurveyServices surveyServices(ConnectionHistory* history = nullptr);

// Every name the resolver remembers is forgotten: the next survey starts with a cold cache.
void forgetNames();

// Runs the event loop until every survey's worker is deleted: the history a worker reads, and
// the application whose event loop deletes it, must outlast it.
void awaitWorkersGone();

// Presses Survey and runs the event loop until panel 1 reports the end, while a 1 ms timer ticks
// on the UI thread: the longest gap between its ticks is the longest the window stood still.
// Each gap is also told less the part of it a pause of the machine explains.
class SurveyDriver {
public:
    SurveyDriver(TForm1& form, const MachinePauses& pauses);

    struct Result {
        double milliseconds;
        double longestStallMs;
        double longestOwnStallMs;  // less the machine's pauses
    };

    Result survey(const std::string& expectedCounts);

    // Lets the window settle: shown, painted, nothing pending.
    void settle(int milliseconds);

private:
    void tick();

    TForm1& form_;
    const MachinePauses& pauses_;
    QTimer tick_;
    bool surveying_ = false;
    Clock::time_point lastTick_;
    std::vector<Interval> gaps_;
};

// The main window on every port, shown and settled, with a history of its own that starts empty.
struct AllPortsWindow {
    explicit AllPortsWindow(const MachinePauses& pauses);

    ConnectionHistory history;
    TForm1 form;
    SurveyDriver driver;
};

// What the window's host column shows for each address against the name expected for it.
struct NameCheck {
    int addresses = 0;
    int differing = 0;       // addresses whose host is not the expected one
    int addressForName = 0;  // of them, those shown as the dotted quad where a name was expected
    std::string firstDifference;
};

// The name expected for an address, or none (the row then shows its dotted quad).
using ExpectedName = std::function<std::optional<std::string>(const Ipv4Address&)>;

// Every address's host against `expected`; 127.0.0.1 is expected as the hosts file's "localhost".
NameCheck checkNames(TForm1& form, const ExpectedName& expected);

// Throws when a row's host was not the expected one.
void requireNames(const NameCheck& check);

// The addresses whose host differs as a figure, "names other than the C library's, <what>": a
// lost name is a miss, not a broken run.
void reportNames(Figures& figures, const std::string& what, const NameCheck& check);

struct FirstSurvey {
    SurveyDriver::Result timing;
    NameCheck names;
};

// A first survey of every port in a window of its own, with an empty history and an empty
// resolver cache, as a user's first press of Survey would be; `rows` are expected, all new.
FirstSurvey firstSurvey(const MachinePauses& pauses, int rows, const ExpectedName& expected);

}  // namespace bench
