#include "ReceiveHarness.h"

#include "IPC/IPC_Errors.h"
#include "IPC/IPC_ILTransmission.h"
#include "IPC/IPC_QTransmission.h"
#include "framework/Com_GatheringDevice.h"
#include "framework/Com_INetDevice.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_GError.h"
#include "framework/Vsk_LogFile.h"
#include "tests/support/Wire.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace ipcfuzz {
namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "receive harness: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what)
{
    if (!ok)
        fail(what);
}

enum class End { PeerClosed, Reset, WouldBlock };

struct Setup {
    std::uint32_t blockSize = 12;
    bool queued = false;
    bool eagerPending = false;
    End end = End::PeerClosed;
    bool closeInside = false;
    bool deferBody = false;
    int reopens = 0;
    bool readAhead = false;
    const std::uint8_t* chunks = nullptr;
    std::size_t chunkCount = 0;
    const std::uint8_t* stream = nullptr;
    std::size_t streamSize = 0;
};

bool parse(const std::uint8_t* data, std::size_t size, Setup& s)
{
    if (size < 2)
        return false;
    static const std::uint32_t kBlockSizes[4] = {12, 16, 64, 12};
    static const End kEnds[4] = {End::PeerClosed, End::Reset, End::WouldBlock, End::PeerClosed};
    s.blockSize = kBlockSizes[data[0] & 3];
    s.queued = (data[0] & 0x04) != 0;
    s.eagerPending = (data[0] & 0x08) != 0;
    s.end = kEnds[(data[0] >> 4) & 3];
    s.closeInside = (data[0] & 0x40) != 0;
    s.deferBody = (data[0] & 0x80) != 0;
    s.chunkCount = data[1] & 7;
    s.reopens = (data[1] >> 3) & 3;
    // The read-ahead device drops what it holds with its socket, as a close
    // drops the kernel's input: nothing to read on after a close.
    s.readAhead = (data[1] & 0x20) != 0;
    if (s.readAhead)
        s.reopens = 0;
    if (size < 2 + s.chunkCount)
        return false;
    s.chunks = data + 2;
    s.stream = data + 2 + s.chunkCount;
    s.streamSize = size - 2 - s.chunkCount;
    return true;
}

// What a correct receiver sees in the stream, decoded from the wire format
// alone: every header and body, and the code of every failure, in order.
struct Model {
    struct Header {
        int type;
        unsigned long length;
    };
    std::vector<Header> headers;
    std::vector<std::string> bodies;
    std::vector<unsigned long> codes;
    int refusals = 0;
    int connections = 1;
};

Model decode(const Setup& s)
{
    Model m;
    std::size_t bs = s.blockSize;
    std::size_t o = 0;
    for (;;) {
        const std::size_t room = bs - 12;
        if (s.streamSize - o < bs)
            break;
        const std::uint8_t* block = s.stream + o;
        const std::uint32_t magic = ipctest::Get32(block, true);
        const bool msbFirst = magic == 0x58355488u;
        bool closes = false;
        if (!msbFirst && magic != 0x88543558u) {
            m.codes.push_back(IPC_ERR_BAD_MAGIC);
            closes = true;
        } else {
            const Model::Header h{static_cast<int>(ipctest::Get32(block + 4, msbFirst)), ipctest::Get32(block + 8, msbFirst)};
            m.headers.push_back(h);
            if (h.length > kMaxBody) {
                ++m.refusals;
                closes = true;
            } else {
                const std::size_t inBlock = std::min<std::size_t>(h.length, room);
                const std::size_t rest = h.length - inBlock;
                if (s.streamSize - o - bs < rest)
                    break;
                std::string body(reinterpret_cast<const char*>(block + 12), inBlock);
                body.append(reinterpret_cast<const char*>(s.stream + o + bs), rest);
                m.bodies.push_back(std::move(body));
                o += bs + rest;
            }
        }
        if (closes) {
            // The block was consumed; the next connection reads on after it.
            if (m.connections > s.reopens)
                return m;
            ++m.connections;
            o += bs;
            bs = 12;
        }
    }
    // The stream ran out with the application waiting for more.
    if (s.end == End::PeerClosed)
        m.codes.push_back(IPC_ERR_BROKEN_SOCKET);
    else if (s.end == End::Reset)
        m.codes.push_back(IPC_ERR_OS_BASE + ECONNRESET);
    return m;
}

// The peer's side of the socket: serves the stream in the input's chunk
// sizes, one chunk per read whatever the read asks for; at its end answers
// as the setup says the peer ended.
class Source {
public:
    explicit Source(const Setup& setup) : setup_(setup) {}

    long Serve(const iovec* parts, int count)
    {
        std::size_t room = 0;
        for (int i = 0; i < count; ++i)
            room += parts[i].iov_len;
        check(room > 0, "read of no bytes");
        if (pos_ == setup_.streamSize) {
            exhausted_ = true;
            switch (setup_.end) {
            case End::PeerClosed:
                return 0;
            case End::Reset:
                errno = ECONNRESET;
                return -1;
            case End::WouldBlock:
                errno = EWOULDBLOCK;
                return -1;
            }
        }
        std::size_t chunk = room;
        if (setup_.chunkCount != 0) {
            const std::uint8_t c = setup_.chunks[nextChunk_++ % setup_.chunkCount];
            // A zero answers would-block once; the read after it makes progress.
            if (c == 0 && !lastWouldBlock_) {
                lastWouldBlock_ = true;
                errno = EWOULDBLOCK;
                return -1;
            }
            if (c != 0)
                chunk = std::min<std::size_t>(chunk, c);
        }
        lastWouldBlock_ = false;
        chunk = std::min(chunk, setup_.streamSize - pos_);
        std::size_t done = 0;
        for (int i = 0; i < count && done < chunk; ++i) {
            const std::size_t n = std::min(parts[i].iov_len, chunk - done);
            std::memcpy(parts[i].iov_base, setup_.stream + pos_ + done, n);
            done += n;
        }
        pos_ += chunk;
        return static_cast<long>(chunk);
    }

    bool exhausted() const { return exhausted_; }
    bool left() const { return pos_ < setup_.streamSize; }

private:
    const Setup& setup_;
    std::size_t pos_ = 0;
    std::size_t nextChunk_ = 0;
    bool lastWouldBlock_ = false;
    bool exhausted_ = false;
};

// The direct device's place: every read goes to the peer.
class FuzzDevice : public Com_INetDevice {
public:
    FuzzDevice(Vsk_SocketWrapper& socket, const Setup& setup, Source& source)
        : Com_INetDevice(socket), setup_(setup), source_(source)
    {
    }

    int Read(char* buffer, int length, int) override
    {
        const iovec part{buffer, static_cast<std::size_t>(length)};
        return static_cast<int>(source_.Serve(&part, 1));
    }

    int HasPendingInput() override { return setup_.eagerPending && source_.left(); }

private:
    const Setup& setup_;
    Source& source_;
};

// The read-ahead device with the peer behind its socket reads: each of its
// reads (the caller's range and the block together) gets one chunk.
class FuzzReadAheadDevice : public Com_GatheringDevice {
public:
    FuzzReadAheadDevice(Vsk_SocketWrapper& socket, Source& source) : Com_GatheringDevice(socket), source_(source)
    {
    }

protected:
    long ReadSocket(const iovec* parts, int count) override { return source_.Serve(parts, count); }

private:
    Source& source_;
};

// The application: asks for the next header after every body, supplies a
// buffer of exactly the announced length up to kMaxBody and refuses larger
// announcements by closing; closes on any failure. After a close for a
// refused or malformed header it may attach a new socket and read on.
template <class Base>
class Receiver : public Base {
public:
    // `loop` watches the socket as the engine of the read-ahead device; the
    // events still come from Run().
    Receiver(Com_INetDevice* device, const Setup& setup, const Model& model, const Source& source,
             Vsk_EventLoop* loop)
        : Base(device, setup.blockSize), device_(device), setup_(setup), model_(model), source_(source), loop_(loop)
    {
    }
    ~Receiver() override { delete[] body_; }

    // The first socket is attached already; `more` makes each further one.
    template <class NewSocket>
    void Run(NewSocket more)
    {
        const std::size_t limit = 2 * setup_.streamSize + 16;
        std::size_t steps = 0;
        for (int connection = 1;; ++connection) {
            this->ReceiveHeader();
            pump();
            while (!this->IsConnectionClosed() && (selected_ & 1) != 0) {
                if (source_.exhausted() && setup_.end == End::WouldBlock && !holds())
                    break;
                check(++steps <= limit, "input events make no progress");
                this->NetEvent(this->GetSocket(), static_cast<unsigned short>(1));
                pump();
            }
            if (!this->IsConnectionClosed() || !reopenable_ || connection > setup_.reopens)
                break;
            reopenable_ = false;
            check(this->SetSock(more()) == 0, "SetSock refused after a close");
            ++connections_;
        }
        verify();
        if (!this->IsConnectionClosed())
            this->CloseConnection();
    }

protected:
    void Select(SOCKET fd, unsigned short conditions) override
    {
        check(fd == this->GetSocket(), "select for another socket");
        selected_ = conditions;
        if (loop_ != nullptr)
            loop_->Select(this, fd, conditions);
    }

    void Error() override
    {
        codes_.push_back(VskGError.Get());
        reopenable_ = codes_.back() == IPC_ERR_BAD_MAGIC;
        close();
    }

    void HeaderReceived(int type, unsigned long length) override
    {
        check(!bodyPending_ && !bodyWaiting_, "header while a body is pending");
        check(headers_ < model_.headers.size(), "header beyond the stream");
        const Model::Header& h = model_.headers[headers_++];
        check(h.type == type && h.length == length, "header differs from the stream");
        if (length > kMaxBody) {
            ++refusals_;
            reopenable_ = true;
            close();
            return;
        }
        delete[] body_;
        body_ = new char[length];
        bodyLength_ = length;
        if (setup_.deferBody) {
            bodyWaiting_ = true;
            return;
        }
        bodyPending_ = true;
        this->ReceiveMessage(body_);
    }

    void MessageReceived(int type, char* data, unsigned long length) override
    {
        check(bodyPending_ && data == body_ && length == bodyLength_, "body not in the buffer given");
        check(type == model_.headers[headers_ - 1].type, "body with another type");
        check(messages_ < model_.bodies.size(), "body beyond the stream");
        const std::string& expected = model_.bodies[messages_++];
        check(expected.size() == length && std::memcmp(expected.data(), data, length) == 0,
              "body differs from the stream");
        delete[] body_;
        body_ = nullptr;
        bodyPending_ = false;
        this->ReceiveHeader();
    }

private:
    void close()
    {
        if (setup_.closeInside)
            this->CloseConnection();
        else
            closeRequested_ = true;
    }

    // What the application does once the library has returned to it.
    void pump()
    {
        for (;;) {
            if (closeRequested_) {
                closeRequested_ = false;
                bodyWaiting_ = false;
                this->CloseConnection();
            } else if (bodyWaiting_ && !this->IsConnectionClosed()) {
                bodyWaiting_ = false;
                bodyPending_ = true;
                this->ReceiveMessage(body_);
            } else {
                return;
            }
        }
    }

    void verify() const
    {
        check(headers_ == model_.headers.size(), "headers missing");
        check(messages_ == model_.bodies.size(), "bodies missing");
        check(refusals_ == model_.refusals, "refusals differ");
        check(codes_ == model_.codes, "failures differ from the stream");
        check(connections_ == model_.connections, "connections differ");
    }

    bool holds() const
    {
        const auto* readAhead = dynamic_cast<const Com_GatheringDevice*>(device_);
        return readAhead != nullptr && readAhead->InputHeld() > 0;
    }

    Com_INetDevice* device_;  // owned by the transmission
    const Setup& setup_;
    const Model& model_;
    const Source& source_;
    Vsk_EventLoop* loop_;
    unsigned short selected_ = 0;
    std::size_t headers_ = 0;
    std::size_t messages_ = 0;
    std::vector<unsigned long> codes_;
    int refusals_ = 0;
    int connections_ = 1;
    bool reopenable_ = false;
    bool closeRequested_ = false;
    bool bodyPending_ = false;
    bool bodyWaiting_ = false;
    char* body_ = nullptr;
    unsigned long bodyLength_ = 0;
};

class ILReceiver final : public Receiver<IPC_ILTransmission> {
public:
    using Receiver::Receiver;

protected:
    void MessageTransmitted() override { fail("transmitted without a message"); }
};

using QReceiver = Receiver<IPC_QTransmission>;

void install_log_check()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    // Every record is formatted, and none may carry an unknown severity.
    VskGLog.SetThreshold(7);
    VskGLog.SetSink([](const Vsk_LogRecord& r) {
        check(r.severity == 3 || r.severity == 4 || r.severity == 6 || r.severity == 7,
              "record with an unknown severity");
    });
}

// A real socket behind the device, so that the socket options and the
// close run as they would; the device serves the bytes.
int new_socket(std::vector<int>& peers)
{
    int fds[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) == 0, "socketpair");
    peers.push_back(fds[1]);
    return fds[0];
}

template <class R>
void run_with(const Setup& setup, const Model& model)
{
    std::vector<int> peers;
    {
        Source source(setup);
        Vsk_EventLoop loop;
        Vsk_SocketWrapper wrapper(static_cast<SOCKET>(new_socket(peers)));
        Com_INetDevice* device = nullptr;
        if (setup.readAhead)
            device = new FuzzReadAheadDevice(wrapper, source);
        else
            device = new FuzzDevice(wrapper, setup, source);
        R receiver(device, setup, model, source, setup.readAhead ? &loop : nullptr);
        receiver.Run([&] { return static_cast<SOCKET>(new_socket(peers)); });
    }
    for (int fd : peers)
        ::close(fd);
}

}  // namespace

void RunReceive(const std::uint8_t* data, std::size_t size)
{
    Setup setup;
    if (!parse(data, size, setup))
        return;
    install_log_check();
    VskGError.Set(0);
    const Model model = decode(setup);
    if (setup.queued)
        run_with<QReceiver>(setup, model);
    else
        run_with<ILReceiver>(setup, model);
}

}  // namespace ipcfuzz
