// A downstream program that uses the reactor binding's library alone, none
// of libipc's symbols directly: the linker then leaves libipc out of the
// program, and libipc_ace must find it by itself. A timer on the library's
// reactor ends the reactor's loop.
#include "IPC/IPC_AceReactor.h"

#include <ace/Event_Handler.h>
#include <ace/Time_Value.h>

#include <cstdio>

static_assert(__cplusplus >= 201703L, "the IPC targets carry C++17 to their users");

namespace {

class Stopper : public ACE_Event_Handler {
public:
    int handle_timeout(const ACE_Time_Value&, const void*) override
    {
        fired = true;
        reactor()->end_reactor_event_loop();
        return 0;
    }
    bool fired = false;
};

}  // namespace

int main()
{
    IPC_AceReactor reactor;
    Stopper stopper;
    stopper.reactor(&reactor);
    if (reactor.schedule_timer(&stopper, nullptr, ACE_Time_Value(0, 1000)) == -1) {
        std::fprintf(stderr, "consumer: cannot start a timer\n");
        return 1;
    }
    // A bound on the wait, should the timer never fire.
    ACE_Time_Value limit(20);
    reactor.run_reactor_event_loop(limit);
    if (!stopper.fired) {
        std::fprintf(stderr, "consumer: the timer did not fire\n");
        return 1;
    }
    return 0;
}
