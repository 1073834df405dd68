// The library's transports under the benchmark's protocol: the message
// transmission on the framework's event loop (direct or queued sends), and
// the reactor binding on an ACE reactor of a chosen implementation.
#pragma once

#include "BenchProcess.h"

class ACE_Reactor_Impl;

namespace bench {

int ServePlain(const Options& o, ServerLink& link);
bool ClientPlain(const Options& o, int port, RunState& s, Timing& t);

// Makes the reactor implementation of an ace kind, sized for `connections`.
using ReactorMaker = ACE_Reactor_Impl* (*)(int connections);
ACE_Reactor_Impl* MakeSelectReactor(int connections);
ACE_Reactor_Impl* MakeDevPollReactor(int connections);

// Both sides on a reactor that owns `impl`.
int ServeAceOn(ACE_Reactor_Impl* impl, const Options& o, ServerLink& link);
bool ClientAceOn(ACE_Reactor_Impl* impl, const Options& o, int port, RunState& s, Timing& t);

template <ReactorMaker Make>
int ServeAce(const Options& o, ServerLink& link)
{
    return ServeAceOn(Make(o.connections), o, link);
}

template <ReactorMaker Make>
bool ClientAce(const Options& o, int port, RunState& s, Timing& t)
{
    return ClientAceOn(Make(o.connections), o, port, s, t);
}

}  // namespace bench
