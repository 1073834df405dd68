// A recording ACE event handler for the reactor contract tests: every
// upcall, in order, with what a test chooses each callback to answer and
// to do; and a bounded pump that runs a reactor until a condition holds.
#pragma once

#include <ace/Event_Handler.h>
#include <ace/Reactor.h>
#include <ace/Time_Value.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace ipctest {

// One upcall: the callback's name ("input", "output", "exception",
// "timeout", "close"), its handle and, for handle_close, its mask.
struct Upcall {
    std::string what;
    ACE_HANDLE handle;
    ACE_Reactor_Mask mask;
    bool operator==(const Upcall& o) const { return what == o.what && handle == o.handle && mask == o.mask; }
};
std::ostream& operator<<(std::ostream& os, const Upcall& c);

class UpcallRecorder : public ACE_Event_Handler {
public:
    int handle_input(ACE_HANDLE h) override;
    int handle_output(ACE_HANDLE h) override;
    int handle_exception(ACE_HANDLE h) override;
    int handle_timeout(const ACE_Time_Value&, const void* arg) override;
    int handle_close(ACE_HANDLE h, ACE_Reactor_Mask m) override;

    // Upcalls named `what` so far.
    int count(const std::string& what) const;

    std::vector<Upcall> calls;
    int inputResult = 0;
    int outputResult = 0;
    int timeoutResult = 0;
    const void* lastArg = nullptr;
    // Run after the upcall is recorded, before it answers.
    std::function<void()> onOutput, onInput, onTimeout;

private:
    int record(const char* what, ACE_HANDLE h, ACE_Reactor_Mask m, int result);
};

// Runs rounds of at most 20 ms until done() or a bounded number of rounds
// has passed; answers done().
template <typename Done>
bool PumpUntil(ACE_Reactor& reactor, Done done, int rounds = 200)
{
    for (int i = 0; i < rounds && !done(); ++i) {
        ACE_Time_Value wait(0, 20000);
        reactor.handle_events(wait);
    }
    return done();
}

}  // namespace ipctest
