// IPC_AceSignals: IPC_AceReactorImpl's signal handlers (see IPC_AceReactor.h
// for the contract), each signal taken through the engine's OnSignal, so
// that handle_signal runs on the reactor's thread in its rounds instead of
// in a signal handler. Internal; not installed.
//
// One handler per signal number; the engine's claim makes a signal this
// reactor's alone in the process. A handler that counts references holds
// one while it is registered (ACE's rule: add_reference for the new one,
// remove_reference for the one it replaces) and one around its upcall. The ACE dispositions (ACE_Sig_Action) are
// neither installed nor read: the signal stays blocked and the engine reads
// it.
//
// Does not own the handlers or the engine. Call only from the owner thread.
#pragma once

#include "IPC/reactor/IPC_AceUpcalls.h"

#include <ace/Event_Handler.h>

#include <vector>

class Vsk_EventLoop;

class IPC_AceSignals {
public:
    IPC_AceSignals(Vsk_EventLoop& loop, IPC_AceUpcalls& upcalls);
    ~IPC_AceSignals();
    IPC_AceSignals(const IPC_AceSignals&) = delete;
    IPC_AceSignals& operator=(const IPC_AceSignals&) = delete;

    // As ACE_Reactor's register_handler(signum, ...): eh replaces the
    // signal's handler, the previous one (or null) goes to *old when old is
    // given. 0, or -1 with errno EINVAL (null handler, not a signal the
    // engine can read) or EBUSY (another loop of the process takes it).
    int Register(int signum, ACE_Event_Handler* eh, ACE_Event_Handler** old);
    // As remove_handler(signum, ...): the handler, if any, is forgotten and
    // gets handle_close(ACE_INVALID_HANDLE, SIGNAL_MASK). 0 for any signal
    // number in range, held or not (as ACE answers), -1 with errno EINVAL
    // for one out of range.
    int Remove(int signum);
    // As handler(signum, &eh): 0 and the handler, or -1 with errno ENOENT.
    int Handler(int signum, ACE_Event_Handler** eh) const;
    // Removes every handler, as Remove does.
    void RemoveAll();

private:
    void dispatch(int signum);

    Vsk_EventLoop& loop_;
    IPC_AceUpcalls& upcalls_;
    std::vector<ACE_Event_Handler*> handlers_;  // by signal number
};
