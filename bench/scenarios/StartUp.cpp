// Start-up to the main window's first paint, against a bare window of the same size.

#include "CorvatchApplication.h"
#include "Unit1.h"
#include "Unit2.h"
#include "support/Processes.h"
#include "support/Scenarios.h"

#include <QScreen>

#include <time.h>
#include <unistd.h>

namespace bench {
namespace {

std::int64_t monotonicNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

class FirstPaint : public QObject {
public:
    explicit FirstPaint(std::int64_t startedAt) : startedAt_(startedAt) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            std::printf("%lld\n", static_cast<long long>(monotonicNanoseconds() - startedAt_));
            std::fflush(stdout);
            _exit(0);
        }
        return false;
    }

private:
    std::int64_t startedAt_;
};

}  // namespace

// In a child that measureStartup() starts: builds the main window as start-up does, or else a
// bare window of the same size, and shows it.
int firstPaintChild(char* program, const std::string& kind, std::int64_t startedAt)
{
    int argc = 1;
    char* argv[] = {program, nullptr};
    FirstPaint firstPaint(startedAt);
    CorvatchApplication app(argc, argv);
    if (kind == "form") {
        TForm1 form;
        TAboutBox about(&form);
        form.installEventFilter(&firstPaint);
        form.move(form.screen()->availableGeometry().center() - form.rect().center());
        form.show();
        return app.exec();
    }
    QWidget window;
    window.resize(745, 315);
    window.installEventFilter(&firstPaint);
    window.move(window.screen()->availableGeometry().center() - window.rect().center());
    window.show();
    return app.exec();
}

namespace {

double firstPaintMilliseconds(const std::string& self, const char* kind, int cpu)
{
    const std::int64_t startedAt = monotonicNanoseconds();
    Child child = spawn({self, "--first-paint", kind, std::to_string(startedAt)}, true, cpu);
    const auto line = readLine(child.output, Clock::now() + std::chrono::seconds(30));
    stop(child);
    if (!line || line->empty())
        throw BenchError(std::string("no first paint from the ") + kind + " window");
    return double(std::stoll(*line)) / 1e6;
}

}  // namespace

void measureStartup(const std::string& self, Figures& figures)
{
    // In turns, so a slow spell of the machine falls on both alike; each pair on one processor,
    // the pairs over all of them alike, as their speeds may differ (see surveyAtScale).
    const std::vector<int> cpus = usableCpus();
    const int runs = int(cpus.size() * ((10 + cpus.size() - 1) / cpus.size()));
    std::vector<double> form;
    std::vector<double> plain;
    for (int run = 0; run < runs; ++run) {
        const int cpu = cpus[std::size_t(run) % cpus.size()];
        form.push_back(firstPaintMilliseconds(self, "form", cpu));
        plain.push_back(firstPaintMilliseconds(self, "plain", cpu));
    }
    const double formMs = median(form);
    const double plainMs = median(plain);
    Figures::note(format("process start to first paint: main window %.1f ms, bare window %.1f ms (medians of %d)",
                         formMs, plainMs, runs));
    figures.report("start-up to first paint, main window/bare window", formMs / plainMs, 2, 2);
}

}  // namespace bench
