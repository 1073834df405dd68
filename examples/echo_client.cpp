// echo_client: sends messages of assorted sizes to an echo server and checks
// that every echo comes back byte for byte.
//
// Shows IPC_InetConnector connecting in non-blocking mode under a
// Vsk_EventLoop, and an IPC_QTransmission taking over the established
// socket, with several messages in flight at once.
//
//   echo_client --port P [--host A] [--count N] [--block N] [--seed S]
//               [--window N] [--timeout SECONDS]
//
//   --host A       IPv4 address of the server (default 127.0.0.1).
//   --count N      messages to send (default 40): 0, 1, 100 bytes, 4 KiB,
//                  64 KiB, 1 MiB, the block boundary, then random sizes up
//                  to 1 MiB drawn from --seed (fixed by default).
//   --block N      message block size; must match the server's.
//   --window N     messages sent ahead of their echoes (default 4).
//   --timeout S    give up after S seconds (default 30).
//
// Prints a summary; exits 0 only when every echo came back intact.
#include "IPC/IPC_ErrorText.h"
#include "IPC/IPC_Errors.h"
#include "IPC/IPC_InetConnector.h"
#include "IPC/IPC_QTransmission.h"
#include "IPC/IPC_SocketOptions.h"
#include "ProgramOptions.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_GError.h"
#include "framework/Vsk_LogFile.h"
#include "framework/Vsk_oBuffer.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

struct Message {
    int type;
    std::vector<char> body;
};

// The messages to send, in order; the same for the same seed.
class MessagePlan {
public:
    MessagePlan(std::size_t count, unsigned long blockSize, unsigned seed) : random_(seed)
    {
        const std::size_t fixed[] = {0, 1, 100, 4096, 65536, 1 << 20, blockSize - 12,
                                     blockSize - 11};
        for (std::size_t length : fixed)
            if (sizes_.size() < count)
                sizes_.push_back(length);
        std::uniform_int_distribution<std::size_t> size(0, 1 << 20);
        while (sizes_.size() < count)
            sizes_.push_back(size(random_));
    }

    std::size_t Count() const { return sizes_.size(); }

    Message Make(std::size_t index)
    {
        Message m;
        // Types of both signs; the library carries them unchanged.
        m.type = static_cast<int>(static_cast<unsigned>(index) * 2654435761u);
        m.body.resize(sizes_[index]);
        std::uniform_int_distribution<int> byte(0, 255);
        for (char& c : m.body)
            c = static_cast<char>(byte(random_));
        return m;
    }

private:
    std::mt19937 random_;
    std::vector<std::size_t> sizes_;
};

// Sends the plan with a window of messages ahead of their echoes and checks
// each echo against the copy it kept.
class EchoChecker : public IPC_QTransmission {
public:
    EchoChecker(Vsk_EventLoop& loop, MessagePlan& plan, unsigned long blockSize, std::size_t window)
        : IPC_QTransmission(blockSize), loop_(loop), plan_(plan), window_(window)
    {
    }

    void Start(SOCKET sock)
    {
        // A server that vanishes without a reset is noticed after about two
        // minutes of silence, not only at the --timeout.
        if (IPC_SetKeepAlive(sock, 60, 10, 6) != 0)
            VSK_LOG(3, "EchoChecker::Start", "no keepalive: %s\n", IPC_ErrorText(VskGError.Get()));
        if (SetSock(sock) != 0)
            return fail("cannot take over the connected socket");
        while (sent_ < plan_.Count() && outstanding_.size() < window_)
            sendNext();
        if (!done_ && ReceiveHeader() != 0)
            fail("cannot start receiving");
    }

    bool Done() const { return done_; }
    bool Ok() const { return ok_; }
    std::size_t Checked() const { return checked_; }
    unsigned long long Bytes() const { return bytes_; }
    const std::string& Problem() const { return problem_; }

    void fail(const std::string& problem)
    {
        if (done_)
            return;
        problem_ = problem;
        done_ = true;
        if (!IsConnectionClosed())
            IPC_ILTransmission::CloseConnection();
    }

protected:
    void Select(SOCKET fd, unsigned short conditions) override
    {
        loop_.Select(this, fd, conditions);
    }

    void HeaderReceived(int type, unsigned long length) override
    {
        if (outstanding_.empty())
            return fail("an echo arrived that was never sent");
        const Message& expected = outstanding_.front();
        if (type != expected.type || length != expected.body.size())
            return fail("echo " + std::to_string(checked_) + ": header type " +
                        std::to_string(type) + " length " + std::to_string(length) +
                        ", expected " + std::to_string(expected.type) + " and " +
                        std::to_string(expected.body.size()));
        echo_.resize(length > 0 ? length : 1);
        ReceiveMessage(echo_.data());
    }

    void MessageReceived(int, char* data, unsigned long length) override
    {
        const Message& expected = outstanding_.front();
        if (length > 0 && std::memcmp(data, expected.body.data(), length) != 0)
            return fail("echo " + std::to_string(checked_) + ": body differs");
        ++checked_;
        bytes_ += length;
        outstanding_.pop_front();
        if (sent_ < plan_.Count())
            sendNext();
        if (outstanding_.empty()) {
            ok_ = true;
            done_ = true;
            CloseConnection();
            return;
        }
        ReceiveHeader();
    }

    void Error() override
    {
        const unsigned long code = VskGError.Get();
        // A clean end is still a failure here: echoes are missing.
        if (code == IPC_ERR_BROKEN_SOCKET && EndedAtMessageBoundary())
            VSK_LOG(6, "EchoChecker::Error", "server ended the connection between messages\n");
        else
            VSK_LOG(3, "EchoChecker::Error", "connection failed: %s\n", IPC_ErrorText(code));
        fail(std::string("transmission failure: ") + IPC_ErrorText(code));
    }

private:
    void sendNext()
    {
        outstanding_.push_back(plan_.Make(sent_++));
        const Message& m = outstanding_.back();
        auto* buffer = new Vsk_oBuffer(m.body.size());
        buffer->write(m.body.data(), static_cast<std::streamsize>(m.body.size()));
        TransmitMessage(m.type, buffer);  // takes the buffer; a failure reaches Error()
    }

    Vsk_EventLoop& loop_;
    MessagePlan& plan_;
    std::size_t window_;
    std::size_t sent_ = 0;
    std::deque<Message> outstanding_;
    std::vector<char> echo_;
    std::size_t checked_ = 0;
    unsigned long long bytes_ = 0;
    bool done_ = false;
    bool ok_ = false;
    std::string problem_;
};

// Connects without blocking and hands the socket to the checker.
class Connector : public IPC_InetConnector {
public:
    Connector(Vsk_EventLoop& loop, EchoChecker& checker) : loop_(loop), checker_(checker) {}

protected:
    void ConnectionEstablished(SOCKET sock) override { checker_.Start(sock); }

    void Select(SOCKET fd, unsigned short conditions) override
    {
        loop_.Select(this, fd, conditions);
    }

    void Error() override
    {
        checker_.fail(std::string("cannot connect: ") + IPC_ErrorText(VskGError.Get()));
    }

private:
    Vsk_EventLoop& loop_;
    EchoChecker& checker_;
};

}  // namespace

int main(int argc, char** argv)
{
    std::string host = "127.0.0.1";
    int port = 0;
    std::size_t count = 40;
    unsigned long blockSize = 12;
    unsigned seed = 20261223;
    std::size_t window = 4;
    long timeout = 30;
    ProgramOptions::Parser options("echo_client", "--port P [options]");
    options.Number("port", port, 1, 65535, "port of the server (required)")
        .Text("host", host, "A", "IPv4 address of the server (127.0.0.1)")
        .Number("count", count, 1, 1000000, "messages to send (40)")
        .Number("block", blockSize, 12, 1UL << 20, "message block size; must match the server's (12)")
        .Number("seed", seed, 0, 0xFFFFFFFFUL, "seed of the random sizes (20261223)")
        .Number("window", window, 1, 1000000, "messages sent ahead of their echoes (4)")
        .Number("timeout", timeout, 1, 86400, "give up after this many seconds (30)");
    options.Parse(argc, argv);
    if (!options.Given("port"))
        options.Fail("--port is required");
    const unsigned int address = inet_addr(host.c_str());
    if (address == INADDR_NONE)
        options.Fail("--host must be an IPv4 address, not \"" + host + "\"");
    std::signal(SIGPIPE, SIG_IGN);

    Vsk_EventLoop loop;
    MessagePlan plan(count, blockSize, seed);
    EchoChecker checker(loop, plan, blockSize, window);
    Connector connector(loop, checker);
    if (connector.Connect(address, port, 0) == 0)
        loop.RunUntil([&] { return checker.Done(); }, std::chrono::seconds(timeout));

    if (!checker.Done())
        checker.fail("timed out after " + std::to_string(timeout) + " s");
    if (checker.Ok()) {
        std::printf("echo_client: %zu messages (%llu body bytes) came back intact\n",
                    checker.Checked(), checker.Bytes());
        return 0;
    }
    std::printf("echo_client: FAILED after %zu intact echoes: %s\n", checker.Checked(),
                checker.Problem().c_str());
    return 1;
}
