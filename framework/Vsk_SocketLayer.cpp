#include "framework/Vsk_SocketLayer.h"

#include "framework/Vsk_SocketPlatform.h"

#include <unistd.h>

int closesocket(SOCKET s)
{
    // Told before the number is free for a new socket; a layer that still
    // sends output for it closes after the last byte.
    if (const Vsk_CloseHook hook = Vsk_CloseHookInstalled())
        if (hook(s))
            return 0;
    return ::close(Vsk_Fd(s));
}

void Vsk_PrepareGracefulClose(SOCKET s)
{
    const int fd = Vsk_Fd(s);
    linger off{};
    off.l_onoff = 0;
    off.l_linger = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);

    // The bound keeps a peer that sends without pause from holding the caller here. The total can
    // pass it by less than one buffer.
    constexpr int kMaxDiscarded = 1 << 20;
    char discard[8192];
    for (int total = 0; total < kMaxDiscarded;) {
        // MSG_DONTWAIT keeps even a blocking socket from waiting once its queue is empty. On a
        // stream, 0 is the peer's end of stream; a negative result is an empty queue or an error.
        ssize_t n = ::recv(fd, discard, sizeof discard, MSG_DONTWAIT);
        if (n <= 0)
            break;
        total += static_cast<int>(n);
    }
}

int ioctlsocket(SOCKET s, unsigned long command, unsigned long* argument)
{
    if (command == static_cast<unsigned long>(FIONBIO)) {
        // FIONBIO reads an int, so the caller's unsigned long is reduced to 0 or 1. A null
        // argument counts as 0 and selects blocking mode.
        int on = (argument != nullptr && *argument != 0) ? 1 : 0;
        return ::ioctl(Vsk_Fd(s), FIONBIO, &on);
    }
    if (command == static_cast<unsigned long>(FIONREAD)) {
        // The kernel stores an int; the caller's unsigned long must not keep
        // stale upper bytes.
        int pending = 0;
        if (::ioctl(Vsk_Fd(s), FIONREAD, &pending) != 0)
            return SOCKET_ERROR;
        // With a null argument the count is dropped and the call still succeeds.
        if (argument != nullptr)
            *argument = static_cast<unsigned long>(pending);
        return 0;
    }
    // Other commands pass through unchanged, so argument must point to what the kernel expects for
    // that command.
    return ::ioctl(Vsk_Fd(s), command, argument);
}
