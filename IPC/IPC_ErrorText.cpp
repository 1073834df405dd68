/*
 * Turns an error-register code into a readable name and meaning. The code's range decides the
 * source: four constant tables hold the library's own conditions, while operating-system numbers
 * are looked up when asked for and formatted into a buffer that each thread has for itself. Each
 * table covers one unbroken run of codes and is indexed by the distance from the run's first code,
 * so its order must follow the enum in IPC_Errors.h. Gaps between the runs get a shared fallback
 * text, so the result is never null.
 */
#include "IPC/IPC_ErrorText.h"

#include "IPC/IPC_Errors.h"
#include "framework/Vsk_SocketPlatform.h"

#include <cstdio>
#include <cstring>

namespace {

// Indexed by code - IPC_ERR_SEND_BUSY.
const char* const kOwnCodes[] = {
    "IPC_ERR_SEND_BUSY: TransmitData while a byte transfer out is still in progress",
    "IPC_ERR_RECV_BUSY: ReceiveData while a byte transfer in is still in progress",
    "IPC_ERR_WRONG_SOCKET: an event for a socket other than the object's own",
    "IPC_ERR_BAD_COUNT: the bytes transferred exceed the length requested, or a range of 2^31 "
    "bytes or more",
    "IPC_ERR_HEADER_BUSY: ReceiveHeader while a header is still being received",
    "IPC_ERR_BAD_MAGIC: a received header does not start with the magic number",
    "IPC_ERR_BODY_BUSY: ReceiveMessage while a body is still being received, or without a "
    "header",
    "IPC_ERR_MESSAGE_BUSY: TransmitMessage while another message is still being transmitted",
    "IPC_ERR_LISTEN_CONDITION: a listening endpoint got an output event",
    "IPC_ERR_CONNECT_CONDITION: a connector got an input event",
    "IPC_ERR_BROKEN_SOCKET: the peer closed the connection while bytes were outstanding",
    "IPC_ERR_CLOSED: a message operation on a closed connection",
    "IPC_ERR_ALREADY_INIT: Init on a listening endpoint that is already initialised",
    "IPC_ERR_HAS_SOCKET: a socket attached to a transmission that already has one",
    "IPC_ERR_NO_SOCKET: a transfer or an event on a transmission that has no socket",
    "IPC_ERR_NO_MEMORY: no memory for a queue entry",
    "IPC_ERR_QUEUE_EMPTY: nothing could be taken from the transmit queue",
    "IPC_ERR_QUEUE_FULL: a message would take the transmit queue beyond its limit",
    "IPC_ERR_NAME_NOT_FOUND: the host name does not exist, or has no address",
    "IPC_ERR_RESOLVER: the name resolver could not answer (its reason is in the log)",
};
// Taken from the initialisers, so a new text raises the count and the lookup bound by itself.
constexpr unsigned long kOwnCount = sizeof kOwnCodes / sizeof kOwnCodes[0];
// With 20 texts, 121001 + 20 - 1 = 121020, the last code of this run. The build stops when a text
// is missing, or when a lost comma joins two neighbouring literals into one. Two texts in the
// wrong order still pass, so keep them in enum order.
static_assert(IPC_ERR_SEND_BUSY + kOwnCount - 1 == IPC_ERR_RESOLVER,
              "one text for every code of IPC_Errors.h");

// Indexed by code - IPC_ERR_BAD_ADDRESS.
const char* const kAddressCodes[] = {
    "IPC_ERR_BAD_ADDRESS: not an address: \"a.b.c.d:port\", \"[ipv6]:port\", \"name:port\" or \"unix:/path\"",
    "IPC_ERR_PATH_TOO_LONG: a Unix socket path longer than the 107 bytes a socket address holds",
    "IPC_ERR_PEER_NOT_ALLOWED: a peer on a Unix socket whose user the server does not allow",
};
constexpr unsigned long kAddressCount = sizeof kAddressCodes / sizeof kAddressCodes[0];
static_assert(IPC_ERR_BAD_ADDRESS + kAddressCount - 1 == IPC_ERR_PEER_NOT_ALLOWED,
              "one text for every code of IPC_Errors.h");

// Indexed by code - IPC_ERR_TLS_HANDSHAKE.
const char* const kTlsCodes[] = {
    "IPC_ERR_TLS_HANDSHAKE: the TLS handshake failed, or the peer broke the TLS protocol",
    "IPC_ERR_TLS_VERIFY: the peer's certificate did not verify",
    "IPC_ERR_TLS_TIMEOUT: the TLS handshake did not complete within its deadline",
    "IPC_ERR_TLS_TRUNCATED: the TLS stream ended without close_notify",
    "IPC_ERR_TLS_CONFIG: a TLS configuration that cannot be used",
};
constexpr unsigned long kTlsCount = sizeof kTlsCodes / sizeof kTlsCodes[0];
// Extending this run means adding the enum value and its text, and naming the new last code here:
// 121021 + 5 - 1 = 121025 today.
static_assert(IPC_ERR_TLS_HANDSHAKE + kTlsCount - 1 == IPC_ERR_TLS_CONFIG,
              "one text for every TLS code of IPC_Errors.h");

// Indexed by code - IPC_ERR_SERVICE_NOT_FOUND.
const char* const kServiceCodes[] = {
    "IPC_ERR_SERVICE_NOT_FOUND: the service has no SRV record in its domain (no such name, or no "
    "record of that type)",
    "IPC_ERR_SERVICE_UNREACHABLE: no target of the service's SRV records could be reached",
};
constexpr unsigned long kServiceCount = sizeof kServiceCodes / sizeof kServiceCodes[0];
static_assert(IPC_ERR_SERVICE_NOT_FOUND + kServiceCount - 1 == IPC_ERR_SERVICE_UNREACHABLE,
              "one text for every service code of IPC_Errors.h");

// Room for the longest name and meaning the C library and the socket layer
// give, with the prefix.
thread_local char tText[256];

// The C library's name and meaning of errno `n`, from its static tables: no
// buffer of its own is involved, unlike strerror.
void describe_errno(int n)
{
    const char* name = ::strerrorname_np(n);
    const char* meaning = ::strerrordesc_np(n);
    // Both lookups give null for a number without an entry, and null must not reach a %s.
    if (name == nullptr || meaning == nullptr)
        std::snprintf(tText, sizeof tText,
                      "IPC_ERR_OS_BASE + %d: an errno value this system does not know", n);
    else
        std::snprintf(tText, sizeof tText, "IPC_ERR_OS_BASE + %s: %s", name, meaning);
}

// The socket layer's text is "NAME: meaning" for a number it knows; one
// without a name is put behind the number.
void describe_socket_error(unsigned long n)
{
    // Sized to fit tText in the longest case: 18 characters of prefix, up to 20 digits, a colon
    // and a space, 199 characters of text and the terminator make 240 of 256 bytes.
    char text[200];
    // A result of 0 means no text was produced, so `text` is not read in that branch.
    if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, n, 0,
                       text, sizeof text, nullptr) == 0)
        std::snprintf(tText, sizeof tText,
                      "IPC_ERR_OS_BASE + %lu: a socket-layer error this system does not know", n);
    else if (std::strchr(text, ':') == nullptr)
        std::snprintf(tText, sizeof tText, "IPC_ERR_OS_BASE + %lu: %s", n, text);
    else
        std::snprintf(tText, sizeof tText, "IPC_ERR_OS_BASE + %s", text);
}

}  // namespace

// The ranges are tested in ascending order, and each test relies on the earlier ones having
// returned. Table texts are constants, but formatted ones share the thread's tText: two
// operating-system codes described within one printf call would both show the same text, so copy
// the first before asking for the second.
const char* IPC_ErrorText(unsigned long code)
{
    // Also keeps the unsigned subtractions of IPC_ERR_OS_BASE further down from wrapping.
    if (code < IPC_ERR_OS_BASE)
        return "not a code of the error register (below IPC_ERR_OS_BASE)";
    if (code == IPC_ERR_OS_BASE)
        return "IPC_ERR_OS_BASE: the base of the operating-system codes, no error number";
    // Here the errno value lies between 1 and 999, so the cast to int loses nothing: 120002 gives
    // 2, which is ENOENT.
    if (code < IPC_ERR_OWN_FIRST) {
        describe_errno(static_cast<int>(code - IPC_ERR_OS_BASE));
        return tText;
    }
    if (code <= IPC_ERR_OWN_LAST) {
        // The lower bound is tested before subtracting because the arithmetic is unsigned. 121019
        // gives index 18, IPC_ERR_NAME_NOT_FOUND; 121021 gives 20, which is past the end, and
        // falls through to the next tables.
        if (code >= IPC_ERR_SEND_BUSY && code - IPC_ERR_SEND_BUSY < kOwnCount)
            return kOwnCodes[code - IPC_ERR_SEND_BUSY];
        if (code >= IPC_ERR_BAD_ADDRESS && code - IPC_ERR_BAD_ADDRESS < kAddressCount)
            return kAddressCodes[code - IPC_ERR_BAD_ADDRESS];
        if (code >= IPC_ERR_TLS_HANDSHAKE && code - IPC_ERR_TLS_HANDSHAKE < kTlsCount)
            return kTlsCodes[code - IPC_ERR_TLS_HANDSHAKE];
        if (code >= IPC_ERR_SERVICE_NOT_FOUND && code - IPC_ERR_SERVICE_NOT_FOUND < kServiceCount)
            return kServiceCodes[code - IPC_ERR_SERVICE_NOT_FOUND];
        // Reached by 121000, by 121028 to 121040 and by everything from 121044 to 130000.
        return "a code of the library's own range that it does not use";
    }
    // Only codes above 130000 are left, so the number passed on is at least 10001.
    describe_socket_error(code - IPC_ERR_OS_BASE);
    return tText;
}
