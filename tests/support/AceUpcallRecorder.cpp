/*
 * Turns every reactor upcall into an entry in calls and answers with the result the test has set,
 * or 0 for exceptions and closes; input, output and timeout also run the test's callback.
 */
#include "support/AceUpcallRecorder.h"

namespace ipctest {

std::ostream& operator<<(std::ostream& os, const Upcall& c)
{
    return os << c.what << "(" << c.handle << ", " << c.mask << ")";
}

int UpcallRecorder::handle_input(ACE_HANDLE h)
{
    return record("input", h, 0, inputResult);
}

int UpcallRecorder::handle_output(ACE_HANDLE h)
{
    return record("output", h, 0, outputResult);
}

int UpcallRecorder::handle_exception(ACE_HANDLE h)
{
    return record("exception", h, 0, 0);
}

int UpcallRecorder::handle_timeout(const ACE_Time_Value&, const void* arg)
{
    lastArg = arg;
    const int r = record("timeout", ACE_INVALID_HANDLE, 0, timeoutResult);
    if (onTimeout)
        onTimeout();
    return r;
}

int UpcallRecorder::handle_close(ACE_HANDLE h, ACE_Reactor_Mask m)
{
    return record("close", h, m, 0);
}

int UpcallRecorder::record(const char* what, ACE_HANDLE h, ACE_Reactor_Mask m, int result)
{
    // The entry comes first, so a callback can count its own upcall. The result was passed by
    // value, so a callback that changes inputResult affects only later upcalls.
    calls.push_back({what, h, m});
    if (std::string(what) == "output" && onOutput)
        onOutput();
    if (std::string(what) == "input" && onInput)
        onInput();
    return result;
}

int UpcallRecorder::count(const std::string& what) const
{
    int n = 0;
    for (const Upcall& c : calls)
        n += c.what == what;
    return n;
}

}  // namespace ipctest
