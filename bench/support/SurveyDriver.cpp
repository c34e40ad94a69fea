/*
 * Drives the real form through surveys inside the Qt event loop and measures how long that loop
 * was held up. A one-millisecond timer marks when the loop is free; during a survey each stretch
 * between marks becomes a gap, and the recorded machine pauses are subtracted to find the
 * program's own share. Status texts and counts are checked before a timing is returned, and the
 * host column can then be compared with expected names. All of it belongs on the thread that runs
 * the event loop.
 */
#include "support/SurveyDriver.h"

#include "logic/StatusTexts.h"
#include "platform/Resolver.h"

#include <QCoreApplication>
#include <QLabel>

#include <arpa/inet.h>

#include <set>
#include <thread>

namespace bench {

SurveyServices surveyServices(ConnectionHistory* history)
{
    SurveyServices services = SurveyServices::system();
    if (history)
        services.history = history;
    return services;
}

void forgetNames()
{
    platform::sharedHostNameCache().clear();
}

// Events are processed between checks, so whatever the workers queue for this thread is still
// delivered. There is no time limit.
void awaitWorkersGone()
{
    while (TGetThread::anyLeft()) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

SurveyDriver::SurveyDriver(TForm1& form, const MachinePauses& pauses) : form_(form), pauses_(pauses)
{
    // Qt's default coarse timers may shift their ticks, which would blur the gaps.
    tick_.setTimerType(Qt::PreciseTimer);
    tick_.setInterval(1);
    // The handler holds this object's address, so the driver must stay where it was built.
    QObject::connect(&tick_, &QTimer::timeout, [this] { tick(); });
    tick_.start();
}

// Returns the elapsed time, the longest gap and the longest gap less machine pauses. An unexpected
// ending or count throws, so no time is reported for a wrong survey.
SurveyDriver::Result SurveyDriver::survey(const std::string& expectedCounts)
{
    const QString running = QString::fromStdString(StatusTexts::surveying());
    const QString complete = QString::fromStdString(StatusTexts::surveyComplete());
    gaps_.clear();
    Clock::time_point start;
    bool pressed = false;
    // Pressed from inside the event loop, so the press itself counts toward the stall.
    QTimer::singleShot(0, [&] {
        // Resetting the last tick makes the first gap start at the press, not at some tick before
        // it.
        start = lastTick_ = Clock::now();
        surveying_ = pressed = true;
        form_.Button1Click();
    });
    const auto deadline = Clock::now() + std::chrono::minutes(5);
    // Until the press has run, the panel does not yet show the running text, so the text alone
    // would end the loop at once.
    while (!pressed || form_.statusPanel(1)->text() == running) {
        // This blocks until something happens; the ticks keep waking it, so the deadline is
        // checked even when the form is idle.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (Clock::now() > deadline)
            throw BenchError("a survey did not finish within 5 minutes");
    }
    const double elapsed = millisecondsSince(start);
    // Records the stretch since the last timer tick, and must come before the flag is cleared or
    // the final gap would be lost.
    tick();
    surveying_ = false;

    if (form_.statusPanel(1)->text() != complete)
        throw BenchError("the survey ended with: " + form_.statusPanel(1)->text().toStdString());
    const std::string counts = form_.statusPanel(2)->text().toStdString();
    if (counts != expectedCounts)
        throw BenchError("the survey counted \"" + counts + "\", not \"" + expectedCounts + "\"");
    Clock::duration longest{};
    Clock::duration longestOwn{};
    for (const Interval& gap : gaps_) {
        longest = std::max(longest, gap.end - gap.begin);
        // The two maxima may come from different gaps: 40 ms with 30 explained and 15 ms with none
        // give a longest of 40 and an own longest of 15.
        longestOwn = std::max(longestOwn, gap.end - gap.begin - pauses_.explainedPart(gap));
    }
    return {elapsed, milliseconds(longest), milliseconds(longestOwn)};
}

void SurveyDriver::settle(int milliseconds)
{
    const auto until = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (Clock::now() < until)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Ticks go on between surveys but record nothing then.
void SurveyDriver::tick()
{
    const auto now = Clock::now();
    if (surveying_)
        gaps_.push_back({lastTick_, now});
    lastTick_ = now;
}

// The form is handed this window's own history, so its workers must be gone before the window is
// destroyed. Showing and settling here keeps the first display out of the first survey's time.
AllPortsWindow::AllPortsWindow(const MachinePauses& pauses) : form(surveyServices(&history)), driver(form, pauses)
{
    form.AllPorts = true;
    form.show();
    driver.settle(200);
}

NameCheck checkNames(TForm1& form, const ExpectedName& expected)
{
    NameCheck check;
    ConnectionGridModel& grid = form.grid();
    std::set<std::string> seen;
    for (int row = 1; row < grid.rowCount(); ++row) {
        const std::string address = grid.cellText(row, ConnectionGridModel::AddressColumn).toStdString();
        // Each address once: its rows show one host, and the figures count names.
        if (!seen.insert(address).second)
            continue;
        // Stays empty for an address without an expected name, IPv6 ones included, and the host
        // column must then show the address itself.
        std::optional<std::string> name;
        Ipv4Address bytes{};
        if (address == "127.0.0.1")
            name = "localhost";
        else if (inet_pton(AF_INET, address.c_str(), bytes.data()) == 1)
            name = expected(bytes);
        const std::string shown = grid.cellText(row, ConnectionGridModel::HostColumn).toStdString();
        ++check.addresses;
        if (shown == name.value_or(address))
            continue;
        ++check.differing;
        // Counted apart: here a name was expected and the bare address appeared, as opposed to a
        // wrong name.
        if (name && shown == address)
            ++check.addressForName;
        if (check.firstDifference.empty())
            check.firstDifference = format("row %d (%s) shows the host \"%s\", not \"%s\"", row, address.c_str(),
                                           shown.c_str(), name.value_or(address).c_str());
    }
    return check;
}

void requireNames(const NameCheck& check)
{
    if (check.differing > 0)
        throw BenchError(format("%d of %d addresses show another host than expected; %s", check.differing, check.addresses,
                                check.firstDifference.c_str()));
}

// The bound is 0, so a single difference misses the figure; requireNames throws on the same
// condition instead.
void reportNames(Figures& figures, const std::string& what, const NameCheck& check)
{
    if (check.differing > 0)
        Figures::note(format("%d of %d addresses show another host than the C library's name, %d of them the address; %s",
                             check.differing, check.addresses, check.addressForName, check.firstDifference.c_str()));
    figures.report("names other than the C library's, " + what, check.differing, 0, 0);
}

FirstSurvey firstSurvey(const MachinePauses& pauses, int rows, const ExpectedName& expected)
{
    // Cleared before the window exists, so that its survey cannot reuse names from an earlier one.
    forgetNames();
    AllPortsWindow window(pauses);
    const auto timing = window.driver.survey(StatusTexts::connectionCounts(rows, rows));
    const NameCheck names = checkNames(window.form, expected);
    // The history goes with this function: first the worker must be gone.
    awaitWorkersGone();
    return {timing, names};
}

}  // namespace bench
