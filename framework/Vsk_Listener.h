// Vsk_Listener: what the event loop calls when a socket it watches for a
// listener has become readable or writable.
//
// The select contract: a listener calls its own Select(fd, conditions) with
// the complete set of conditions it now wants (0 withdraws all interest,
// each call replaces the previous set); while a wanted condition holds, the
// event loop calls NetEvent(fd, IN) or NetEvent(fd, OUT).
//
// A process may run one loop per thread; a listener belongs to the loop
// that watches its sockets. Call only from the thread that runs this
// object's loop.
#pragma once

#include "framework/Vsk_Export.h"
#include "framework/Vsk_Socket.h"

class VSK_EXPORT Vsk_Listener {
public:
    // Socket conditions.
    static constexpr unsigned short NONE = 0;
    static constexpr unsigned short IN = 1;
    static constexpr unsigned short OUT = 2;
    static constexpr unsigned short INOUT = 3;

    Vsk_Listener() = default;
    Vsk_Listener(const Vsk_Listener&) = delete;
    Vsk_Listener& operator=(const Vsk_Listener&) = delete;
    virtual ~Vsk_Listener();

    // `condition` holds on `fd`. Answers 0 when handled, -1 when refused or
    // failed (already reported through the error register and Error()).
    virtual int NetEvent(SOCKET fd, unsigned short condition) = 0;

    // Not used by the library; does nothing.
    virtual void AuxEvent();
};
