// 追加 on a long watched-port list.

#include "Unit1.h"
#include "support/MachinePauses.h"
#include "support/Scenarios.h"
#include "support/SurveyDriver.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <algorithm>

namespace bench {

// 追加 on a long watched-port list: the list is sorted once after each addition, and the window
// must not stall while it is. The list comes in file order (any order); each addition is timed
// from the press, from inside the event loop, until the window has handled what the press left
// for it, and the longest gap between ticks of a 1 ms timer over that time is the stall.
void portListAddition(long items, Figures& figures)
{
    const std::vector<int> cpus = usableCpus();
    const MachinePauses pauses(cpus);
    std::vector<WatchedPort> list;
    list.reserve(std::size_t(items));
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (long i = 0; i < items; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        list.push_back({std::to_string(state >> 40), (state >> 20) % 3 != 0});
    }
    TForm1 form(surveyServices());
    form.setWatchedPorts(list);
    form.show();
    auto* entry = form.findChild<QLineEdit*>(QStringLiteral("Edit1"));
    auto* add = form.findChild<QPushButton*>(QStringLiteral("Button3"));
    if (!entry || !add)
        throw BenchError("the window has no Edit1 or Button3");

    Clock::time_point lastTick = Clock::now();
    bool timing = false;
    std::vector<Interval> gaps;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        if (timing)
            gaps.push_back({lastTick, now});
        lastTick = now;
    });
    ticker.start();
    const auto settle = [](int ms) {
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < until)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    };
    settle(300);

    const auto byText = [](const WatchedPort& a, const WatchedPort& b) { return a.text < b.text; };
    std::vector<double> durations;
    double longestStall = 0;
    double longestOwnStall = 0;
    const int additions = items > 200000 ? 3 : 5;
    for (int addition = 0; addition < additions; ++addition) {
        // Longer than any number in the list, so never a duplicate; a leading digit of its own
        // puts it somewhere in the middle.
        const std::string text = std::to_string(5 + addition) + "0000000000000." + std::to_string(addition);
        entry->setText(QString::fromStdString(text));
        list.push_back({text, true});
        std::stable_sort(list.begin(), list.end(), byText);
        gaps.clear();
        Clock::time_point start;
        Clock::time_point handled;
        bool pressed = false;
        QTimer::singleShot(0, [&] {
            start = lastTick = Clock::now();
            timing = pressed = true;
            add->click();
            handled = Clock::now();
        });
        while (!pressed)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // What the press left for the window (the list's layout, a repaint) runs before the next
        // ticks; a while of ticks shows that it has.
        settle(100);
        timing = false;
        durations.push_back(milliseconds(handled - start));
        for (const Interval& gap : gaps) {
            longestStall = std::max(longestStall, milliseconds(gap.end - gap.begin));
            longestOwnStall = std::max(longestOwnStall, milliseconds(gap.end - gap.begin - pauses.explainedPart(gap)));
        }
        if (form.watchedPorts() != list)
            throw BenchError("the list after 追加 is not the whole list sorted once");
    }
    // What the sort is held against: a plain sort of the same texts, in the list's order.
    std::vector<double> plainSorts;
    for (int run = 0; run < 3; ++run) {
        QStringList texts;
        texts.reserve(qsizetype(list.size()));
        for (const WatchedPort& port : list)
            texts.append(QString::fromStdString(port.text));
        const auto begin = Clock::now();
        std::stable_sort(texts.begin(), texts.end(),
                         [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
        plainSorts.push_back(millisecondsSince(begin));
    }
    const double longestDuration = *std::max_element(durations.begin(), durations.end());
    Figures::note(format("追加 on %ld items: handler %.1f ms (median of %d; the first, on the list in file order, and longest %.1f ms), longest stall whole/less the machine's "
                         "pauses %.1f/%.1f ms; a plain sort of the same texts %.1f ms (median of 3)",
                         items, median(durations), additions, longestDuration, longestStall, longestOwnStall,
                         median(plainSorts)));
    if (items >= 1000000)
        figures.report(format("longest 追加 on %ld items", items), longestDuration, 1000, 0, " ms");
    else
        figures.report(format("window stall after 追加 (less the machine's pauses), %ld items", items),
                       longestOwnStall, 16, 1, " ms");
}

}  // namespace bench
