// IPC_ErrorText: every code of the register by name and meaning, across the
// boundaries of its ranges, without a buffer shared between threads.
#include "IPC/IPC_ErrorText.h"
#include "IPC/IPC_Errors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

namespace {

// One table row. In the boundary test `text` is the whole description expected for `code`; in the
// name test it is only the part before the colon.
struct Expected {
    unsigned long code;
    const char* text;
};

}  // namespace

// The codes are written as numbers rather than constants, so renumbering the register fails here
// even if header and text change together. Range edges are tested in neighbouring pairs: 119999
// and 120000, 120999 and 121000, 130000 and 130001.
TEST(ErrorText, RangesAndTheirBoundaries)
{
    // Outside the library's own range the text shows the code minus the base 120000: 130001 gives
    // 10001, and 0xFFFFFFFF, which is 4294967295, gives 4294847295. That last row also fails if
    // the subtraction is done in a signed 32-bit type.
    const Expected cases[] = {
        // Below the register's codes.
        {0, "not a code of the error register (below IPC_ERR_OS_BASE)"},
        {119999, "not a code of the error register (below IPC_ERR_OS_BASE)"},
        {120000, "IPC_ERR_OS_BASE: the base of the operating-system codes, no error number"},
        // errno values: the C library's name and meaning.
        {120000 + EPERM, "IPC_ERR_OS_BASE + EPERM: Operation not permitted"},
        {120000 + EBADF, "IPC_ERR_OS_BASE + EBADF: Bad file descriptor"},
        {120000 + EINTR, "IPC_ERR_OS_BASE + EINTR: Interrupted system call"},
        {120000 + ECONNRESET, "IPC_ERR_OS_BASE + ECONNRESET: Connection reset by peer"},
        {120999, "IPC_ERR_OS_BASE + 999: an errno value this system does not know"},
        // The library's own range, inclusive at both ends.
        {121000, "a code of the library's own range that it does not use"},
        {121001, "IPC_ERR_SEND_BUSY: TransmitData while a byte transfer out is still in progress"},
        {121011, "IPC_ERR_BROKEN_SOCKET: the peer closed the connection while bytes were outstanding"},
        {121018, "IPC_ERR_QUEUE_FULL: a message would take the transmit queue beyond its limit"},
        {121020, "IPC_ERR_RESOLVER: the name resolver could not answer (its reason is in the log)"},
        {121021, "IPC_ERR_TLS_HANDSHAKE: the TLS handshake failed, or the peer broke the TLS protocol"},
        {121025, "IPC_ERR_TLS_CONFIG: a TLS configuration that cannot be used"},
        {121026, "IPC_ERR_SERVICE_NOT_FOUND: the service has no SRV record in its domain (no such name, or no "
                 "record of that type)"},
        {121027, "IPC_ERR_SERVICE_UNREACHABLE: no target of the service's SRV records could be reached"},
        {121028, "a code of the library's own range that it does not use"},
        {121040, "a code of the library's own range that it does not use"},
        {121043, "IPC_ERR_PEER_NOT_ALLOWED: a peer on a Unix socket whose user the server does not allow"},
        {121044, "a code of the library's own range that it does not use"},
        {130000, "a code of the library's own range that it does not use"},
        // Socket-layer numbers.
        {130001, "IPC_ERR_OS_BASE + 10001: unknown socket error 10001"},
        {130054, "IPC_ERR_OS_BASE + WSAECONNRESET: the connection was reset by the peer"},
        {132000, "IPC_ERR_OS_BASE + 12000: a socket-layer error this system does not know"},
        {0xFFFFFFFFul, "IPC_ERR_OS_BASE + 4294847295: a socket-layer error this system does not know"},
    };
    // EXPECT_STREQ compares characters, not pointers, and a mismatch does not end the loop, so one
    // run reports each wrong row with its code.
    for (const Expected& e : cases)
        EXPECT_STREQ(IPC_ErrorText(e.code), e.text) << e.code;
}

// Every code of IPC_Errors.h is named by the name it has there.
TEST(ErrorText, EveryOwnCodeByItsName)
{
    // The codes come from the header's constants here, so this table checks the pairing of name
    // and constant, not the numeric values.
    const Expected names[] = {
        {IPC_ERR_SEND_BUSY, "IPC_ERR_SEND_BUSY"},
        {IPC_ERR_RECV_BUSY, "IPC_ERR_RECV_BUSY"},
        {IPC_ERR_WRONG_SOCKET, "IPC_ERR_WRONG_SOCKET"},
        {IPC_ERR_BAD_COUNT, "IPC_ERR_BAD_COUNT"},
        {IPC_ERR_HEADER_BUSY, "IPC_ERR_HEADER_BUSY"},
        {IPC_ERR_BAD_MAGIC, "IPC_ERR_BAD_MAGIC"},
        {IPC_ERR_BODY_BUSY, "IPC_ERR_BODY_BUSY"},
        {IPC_ERR_MESSAGE_BUSY, "IPC_ERR_MESSAGE_BUSY"},
        {IPC_ERR_LISTEN_CONDITION, "IPC_ERR_LISTEN_CONDITION"},
        {IPC_ERR_CONNECT_CONDITION, "IPC_ERR_CONNECT_CONDITION"},
        {IPC_ERR_BROKEN_SOCKET, "IPC_ERR_BROKEN_SOCKET"},
        {IPC_ERR_CLOSED, "IPC_ERR_CLOSED"},
        {IPC_ERR_ALREADY_INIT, "IPC_ERR_ALREADY_INIT"},
        {IPC_ERR_HAS_SOCKET, "IPC_ERR_HAS_SOCKET"},
        {IPC_ERR_NO_SOCKET, "IPC_ERR_NO_SOCKET"},
        {IPC_ERR_NO_MEMORY, "IPC_ERR_NO_MEMORY"},
        {IPC_ERR_QUEUE_EMPTY, "IPC_ERR_QUEUE_EMPTY"},
        {IPC_ERR_QUEUE_FULL, "IPC_ERR_QUEUE_FULL"},
        {IPC_ERR_NAME_NOT_FOUND, "IPC_ERR_NAME_NOT_FOUND"},
        {IPC_ERR_RESOLVER, "IPC_ERR_RESOLVER"},
        {IPC_ERR_BAD_ADDRESS, "IPC_ERR_BAD_ADDRESS"},
        {IPC_ERR_PATH_TOO_LONG, "IPC_ERR_PATH_TOO_LONG"},
        {IPC_ERR_PEER_NOT_ALLOWED, "IPC_ERR_PEER_NOT_ALLOWED"},
        {IPC_ERR_SERVICE_NOT_FOUND, "IPC_ERR_SERVICE_NOT_FOUND"},
        {IPC_ERR_SERVICE_UNREACHABLE, "IPC_ERR_SERVICE_UNREACHABLE"},
    };
    for (const Expected& e : names) {
        const std::string text = IPC_ErrorText(e.code);
        // The colon and space belong to the prefix, so a longer name that merely starts with the
        // expected one does not match.
        const std::string prefix = std::string(e.text) + ": ";
        // A text shorter than the prefix is no special case: compare() clips the range to what is
        // there and returns non-zero.
        EXPECT_EQ(text.compare(0, prefix.size(), prefix), 0) << e.code << " " << text;
        // A bare name with nothing after the colon would pass the prefix check, so the length must
        // exceed it.
        EXPECT_GT(text.size(), prefix.size()) << "no meaning for " << e.code;
    }
}

// Two threads describing different formatted codes at once each keep their
// own text.
TEST(ErrorText, ThreadsDoNotShareATextBuffer)
{
    // Atomic because both threads may increment it.
    std::atomic<int> mismatches{0};
    // The counter is captured by reference, so both threads must be joined before this scope ends.
    auto describe = [&](unsigned long code, const std::string& expected) {
        for (int i = 0; i < 20000; ++i) {
            // The pointer is compared right after the call: with a common buffer, the other thread
            // could have replaced the text in between.
            const char* text = IPC_ErrorText(code);
            if (expected != text)
                ++mismatches;
        }
    };
    // Both expected texts are copied into strings before a thread starts, so later calls cannot
    // alter them.
    const std::string reset = IPC_ErrorText(120000 + ECONNRESET);
    const std::string wsaReset = IPC_ErrorText(130054);
    // std::thread stores its own copy of each argument, so the `expected` reference binds to that
    // copy.
    std::thread a(describe, 120000 + ECONNRESET, reset);
    std::thread b(describe, 130054, wsaReset);
    a.join();
    b.join();
    EXPECT_EQ(mismatches.load(), 0);
    // The two texts must differ, or one overwriting the other would go unnoticed.
    EXPECT_NE(reset, wsaReset);
}
