/*
 * Builds the reactor around an IPC_AceReactorImpl, which the base deletes, and exposes that
 * implementation's event loop.
 */
#include "IPC/IPC_AceReactor.h"

#include "IPC/reactor/IPC_AceReactorImpl.h"

IPC_AceReactor::IPC_AceReactor()
    : ACE_Reactor(new IPC_AceReactorImpl, true),
      impl_(static_cast<IPC_AceReactorImpl*>(implementation()))
{
}

IPC_AceReactor::~IPC_AceReactor() = default;

Vsk_EventLoop& IPC_AceReactor::Loop()
{
    return impl_->Loop();
}
