/*
 * Keeps the process-wide close hook and turns socket error numbers into English text.
 * closesocket() loads the hook on each call, so a newly stored one applies to later closes in any
 * thread. FormatMessageA() searches a constant table, then either fills the caller's buffer or
 * allocates a string that goes back through LocalFree().
 */
#include "framework/Vsk_SocketPlatform.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<Vsk_CloseHook> gCloseHook{nullptr};

}  // namespace

// Replaces the previous hook; with null, closesocket() closes the descriptor itself.
void Vsk_SetCloseHook(Vsk_CloseHook hook)
{
    // Pairs with the acquire load below: a thread that sees the hook also sees whatever was
    // written before it was installed.
    gCloseHook.store(hook, std::memory_order_release);
}

Vsk_CloseHook Vsk_CloseHookInstalled()
{
    return gCloseHook.load(std::memory_order_acquire);
}

namespace {

struct SocketErrorName {
    unsigned long number;
    const char* text;
};

// Windows Sockets numbers that peers and logs of mixed platforms carry.
const SocketErrorName kSocketErrors[] = {
    {10004, "WSAEINTR: a blocking call was interrupted"},
    {10009, "WSAEBADF: the file handle is not valid"},
    {10013, "WSAEACCES: permission denied"},
    {10014, "WSAEFAULT: bad address"},
    {10022, "WSAEINVAL: invalid argument"},
    {10024, "WSAEMFILE: too many open sockets"},
    {10035, "WSAEWOULDBLOCK: the operation would block"},
    {10036, "WSAEINPROGRESS: an operation is in progress"},
    {10037, "WSAEALREADY: an operation is already in progress"},
    {10038, "WSAENOTSOCK: the handle is not a socket"},
    {10039, "WSAEDESTADDRREQ: a destination address is required"},
    {10040, "WSAEMSGSIZE: the message is too long"},
    {10048, "WSAEADDRINUSE: the address is already in use"},
    {10049, "WSAEADDRNOTAVAIL: the address is not available"},
    {10050, "WSAENETDOWN: the network is down"},
    {10051, "WSAENETUNREACH: the network is unreachable"},
    {10052, "WSAENETRESET: the network dropped the connection on reset"},
    {10053, "WSAECONNABORTED: the connection was aborted by the local host"},
    {10054, "WSAECONNRESET: the connection was reset by the peer"},
    {10055, "WSAENOBUFS: no buffer space is available"},
    {10056, "WSAEISCONN: the socket is already connected"},
    {10057, "WSAENOTCONN: the socket is not connected"},
    {10058, "WSAESHUTDOWN: the socket has been shut down"},
    {10060, "WSAETIMEDOUT: the connection timed out"},
    {10061, "WSAECONNREFUSED: the connection was refused"},
    {10064, "WSAEHOSTDOWN: the host is down"},
    {10065, "WSAEHOSTUNREACH: no route to the host"},
    {10093, "WSANOTINITIALISED: the socket layer is not initialised"},
};

}  // namespace

// Answers the text's length without its terminator, or 0 when there is no text or nowhere to put
// it.
unsigned long FormatMessageA(unsigned long flags, const void*, unsigned long messageId,
                             unsigned long, char* buffer, unsigned long size, void*)
{
    char text[128];
    const char* found = nullptr;
    for (const SocketErrorName& e : kSocketErrors)
        if (e.number == messageId)
            found = e.text;
    // 10099 gives "unknown socket error 10099"; 12000, or a small errno value such as 11, finds
    // nothing and answers 0.
    if (found == nullptr && messageId >= 10000 && messageId < 12000) {
        std::snprintf(text, sizeof text, "unknown socket error %lu", messageId);
        found = text;
    }
    if (found == nullptr)
        return 0;
    size_t n = std::strlen(found);
    // Here buffer is really the address of a char*, which receives the new string; size is
    // ignored.
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        if (buffer == nullptr)
            return 0;
        char* copy = new char[n + 1];
        std::memcpy(copy, found, n + 1);
        *reinterpret_cast<char**>(buffer) = copy;
        return static_cast<unsigned long>(n);
    }
    if (buffer == nullptr || size == 0)
        return 0;
    // Cuts to leave room for the terminator: for 10004 and size 9, n becomes 8 and "WSAEINTR"
    // remains.
    if (n >= size)
        n = size - 1;
    std::memcpy(buffer, found, n);
    buffer[n] = '\0';
    return static_cast<unsigned long>(n);
}

void* LocalFree(void* memory)
{
    // Must match the new char[] in FormatMessageA(), so malloc() memory must not come here; null
    // does nothing.
    delete[] static_cast<char*>(memory);
    return nullptr;
}
