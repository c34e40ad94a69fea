#pragma once

#include <cstddef>

// Checks made before the program shows anything, and the bound on how long start-up may take.
// Every refusal here writes its reason to standard error and the program then ends with code 0:
// nothing has been shown, and nothing can be shown safely.

// Whether `threads` more threads and `bytes` more memory can be had at once now. Qt makes its
// X11 event reader, the D-Bus thread and a painting thread while the window is built, and waits
// without end for a D-Bus thread the system refused; and the font configuration library, out of
// memory while it reads its configuration, crashes. Under a process, thread or memory limit that
// leaves no room for them, the program must not start. The threads' stacks stay in the C
// library's cache, for the threads that follow to reuse.
bool roomToStart(int threads, std::size_t bytes);

// Until the application object takes them over (registerUnixSignals), SIGTERM, SIGHUP and SIGINT
// end the program at once with code 0, as they do later: there is nothing to save yet.
void endOnTermination();

// From now on, start-up has `seconds` to reach an event loop: past that, the program writes why
// to standard error and ends with code 0, which also gives up its one-instance marker. The
// application object stops the clock as its first event loop runs (startUpReached()).
void limitStartUp(int seconds);
void startUpReached();

// Async-signal-safe. A termination signal came: whatever the main thread is doing (waiting on a
// thread that was never made, among others), the process ends with code 0 within `seconds`.
void endWithin(unsigned seconds);
