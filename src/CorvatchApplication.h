#pragma once

#include <QApplication>

class QSocketNotifier;

// The application object. It loads the fonts a copy of the program carries beside itself when the
// desktop lacks the window font. An exception escaping an event handler is shown, and the loop goes
// on. Once its termination signals are registered, SIGTERM, SIGHUP and SIGINT end the session:
// sessionEnding() is sent once, and the program then ends with code 0 whatever its slots did.
class CorvatchApplication : public QApplication {
    Q_OBJECT
public:
    CorvatchApplication(int& argc, char** argv);
    ~CorvatchApplication() override;

    bool notify(QObject* receiver, QEvent* event) override;

    // Routes SIGTERM, SIGHUP and SIGINT to the end of the session. A signal that comes before the
    // message loop runs ends whatever modal box is up, and run() then returns at once.
    void registerUnixSignals();

    // The message loop, unless the session has already ended. Returns the exit code: 0.
    int run();

signals:
    // The session is ending (logout, shutdown or a termination signal): whatever is worth
    // keeping is saved now, without asking or telling the user anything, since nobody may be
    // there to answer.
    void sessionEnding();

private:
    void endSessionBySignal();

    QSocketNotifier* signalNotifier_ = nullptr;
    bool sessionEnded_ = false;
    bool inMessageLoop_ = false;
};
