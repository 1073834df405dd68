// Fault scenarios of the fault tests on every driver: how a
// peer goes away, the exact records each case must produce, and the check
// that an object works again over a fresh connection after a failure.
#pragma once

#include "support/HardSupport.h"
#include "support/Records.h"
#include "support/TestSupport.h"

#include "IPC/IPC_Errors.h"
#include "framework/Vsk_oBuffer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace ipctest {

// The captured records, without the reactor binding's Select traces.
inline std::vector<std::string> Records(const LogCapture& log)
{
    std::vector<std::string> out;
    for (const auto& r : log.records())
        if (r.function != "IPC_AceInterface::Select")
            out.push_back(RecordEntry(r.severity, r.function, r.text));
    return out;
}

// The reactor binding's Error() description of an errno code and of one of
// the library's own codes.
inline std::string AceErrnoRecord(int error)
{
    char text[256];
    std::snprintf(text, sizeof text, " Error in Interface <code=%u, errno=%u, %s>\n",
                  static_cast<unsigned>(IPC_ERR_OS_BASE + error), static_cast<unsigned>(error),
                  std::strerror(error));
    return RecordEntry(3, "IPC_AceInterface::Error", text);
}
inline std::string AceCodeRecord(unsigned long code)
{
    return RecordEntry(3, "IPC_AceInterface::Error", Printf(" Error in Interface <code=%lu>\n", code));
}

// How the peer goes away, and what it sent before.
struct PeerGone {
    const char* scenario;
    std::string sent;
    bool reset;  // SO_LINGER {1,0} and close, else a plain close
    unsigned long code;
    std::vector<std::string> records;
    std::size_t delivered;
};

// `reactor`: the reactor binding's Error() adds its description right after
// the byte layer's record.
inline std::vector<PeerGone> PeerGoneCases(bool reactor)
{
    const std::string header100 = Header(7, 100);
    const std::string whole = Frame(3, "abc");
    const unsigned long reset = IPC_ERR_OS_BASE + ECONNRESET;
    std::vector<std::string> recvFailed{RecvFailedRecord(ECONNRESET)};
    if (reactor)
        recvFailed.push_back(AceErrnoRecord(ECONNRESET));
    auto brokenSocket = [&](int outstanding) {
        std::vector<std::string> v{BrokenSocketRecord(outstanding)};
        if (reactor)
            v.push_back(AceCodeRecord(IPC_ERR_BROKEN_SOCKET));
        return v;
    };
    auto plus = [](std::vector<std::string> v, const std::string& last) {
        v.push_back(last);
        return v;
    };
    return {
        // Reset before anything arrived: the read inside ReceiveHeader fails.
        {"reset, nothing sent", "", true, reset, plus(recvFailed, kHeaderReadFailedRecord), 0},
        // Reset after 5 header bytes: the event loop's read fails.
        {"reset in the middle of a header", whole.substr(0, 5), true, reset, recvFailed, 0},
        // Reset right after a header: the read inside ReceiveMessage fails.
        {"reset after a header", header100, true, reset, plus(recvFailed, kBodyReadFailedRecord), 0},
        // Reset after 5 body bytes: the event loop's read fails.
        {"reset in the middle of a body", header100 + "bbbbb", true, reset, recvFailed, 0},
        // Reset after a whole message: the read for the next header fails.
        {"reset after a message", whole, true, reset, plus(recvFailed, kHeaderReadFailedRecord), 1},
        {"close in the middle of a header", whole.substr(0, 5), false, IPC_ERR_BROKEN_SOCKET, brokenSocket(7), 0},
        {"close in the middle of a body", header100 + std::string(30, 'b'), false, IPC_ERR_BROKEN_SOCKET,
         brokenSocket(70), 0},
        {"close after a message", whole, false, IPC_ERR_BROKEN_SOCKET, plus(brokenSocket(12), kHeaderReadFailedRecord), 1},
    };
}

// Sends one message: queued for a queued transmission, else straight; the
// body must live until it has been transmitted.
template <class E>
int Send(E& e, int type, const std::string& body)
{
    if constexpr (std::is_base_of_v<IPC_QTransmission, E>) {
        auto* b = new Vsk_oBuffer(body.size());
        b->write(body.data(), static_cast<std::streamsize>(body.size()));
        return e.TransmitMessage(type, b);
    } else {
        return e.TransmitMessage(type, body.data(), body.size());
    }
}

using RunUntilFn = std::function<bool(const std::function<bool()>&)>;

// The process goes on: after a failure and its close, the same object
// receives and sends a message over a fresh connection.
template <class E>
void ExpectWorksAgain(E& e, const RunUntilFn& runUntil)
{
    ASSERT_EQ(1, e.IsConnectionClosed());
    TcpPair pair;
    ASSERT_EQ(0, e.SetSock(pair.releaseA()));
    e.messages.clear();
    const std::size_t errorsBefore = e.errors.size();
    ASSERT_EQ(0, e.ReceiveHeader());
    ASSERT_TRUE(WriteAll(pair.b(), Frame(5, "again").data(), 17));
    ASSERT_TRUE(runUntil([&] { return !e.messages.empty(); }));
    EXPECT_EQ((std::pair<int, std::string>(5, "again")), e.messages[0]);
    static const std::string back = "back";
    ASSERT_EQ(0, Send(e, 6, back));
    ASSERT_TRUE(runUntil([&] { return e.IsTransmittingMsg() == 0; }));
    std::string echoed(16, '\0');
    ASSERT_TRUE(ReadAll(pair.b(), echoed.data(), echoed.size()));
    EXPECT_EQ(Frame(6, "back"), echoed);
    EXPECT_EQ(errorsBefore, e.errors.size());
    e.CloseConnection();
}

// Runs one PeerGone case on a closed endpoint `e`, driven by
// `runUntil`; the endpoint closes inside Error(), as an application does.
template <class E>
void CheckPeerGone(const PeerGone& c, E& e, const RunUntilFn& runUntil)
{
    SCOPED_TRACE(c.scenario);
    e.onError = [&] { e.CloseConnection(); };
    {
        TcpPair pair;
        ASSERT_TRUE(WriteAll(pair.b(), c.sent.data(), c.sent.size()));
        const int peer = pair.releaseB();
        if (c.reset)
            ResetClose(peer);
        else
            ::close(peer);
        // The end of the connection has reached the receiving side before
        // it starts, so that which read meets it is fixed.
        ASSERT_TRUE(WaitFor(pair.a(), c.reset ? POLLERR : POLLRDHUP));
        ASSERT_EQ(0, e.SetSock(pair.releaseA()));
        LogCapture log;
        e.ReceiveHeader();
        ASSERT_TRUE(runUntil([&] { return !e.errors.empty(); }));
        EXPECT_EQ(std::vector<unsigned long>{c.code}, e.errors);
        EXPECT_EQ(c.records, Records(log));
        EXPECT_EQ(c.delivered, e.messages.size());
        EXPECT_EQ(1, e.IsConnectionClosed());
    }
    e.onError = nullptr;
    ExpectWorksAgain(e, runUntil);
}

// Writes after the peer has gone fail with EPIPE or ECONNRESET and write
// the record of a failed send (and `extra`, given the code); never with
// SIGPIPE, which the test programs do not ignore, so a signal would end them.
// `closeNow` closes past any queue.
template <class E>
void CheckWriteToGonePeer(bool reset, E& e, const RunUntilFn& runUntil,
                          const std::function<std::vector<std::string>(int)>& extra,
                          const std::function<void()>& closeNow)
{
    SCOPED_TRACE(reset ? "peer reset" : "peer closed");
    {
        TcpPair pair;
        const int fd = pair.releaseA();
        ASSERT_EQ(0, e.SetSock(fd));
        const int peer = pair.releaseB();
        if (reset)
            ResetClose(peer);
        else
            ::close(peer);
        ASSERT_TRUE(WaitFor(fd, reset ? POLLERR : POLLRDHUP));
        LogCapture log(3);
        static const std::string body(4096, 'w');
        // The first writes may still be taken by the socket; the peer's reset
        // answer makes a later one fail. Bounded by the number of messages.
        for (int i = 0; i < 200 && e.errors.empty(); ++i) {
            ASSERT_EQ(0, Send(e, 1, body));
            runUntil([&] { return e.IsTransmittingMsg() == 0 || !e.errors.empty(); });
        }
        ASSERT_EQ(1u, e.errors.size());
        const unsigned long code = e.errors[0];
        EXPECT_TRUE(code == IPC_ERR_OS_BASE + EPIPE || code == IPC_ERR_OS_BASE + ECONNRESET) << code;
        const int error = static_cast<int>(code - IPC_ERR_OS_BASE);
        std::vector<std::string> expected{SendFailedRecord(error)};
        for (const auto& r : extra(error))
            expected.push_back(r);
        EXPECT_EQ(expected, Records(log));
        EXPECT_EQ(1, e.IsTransmittingMsg());
        closeNow();
    }
    ExpectWorksAgain(e, runUntil);
}

}  // namespace ipctest
