/*
 * Moves the benchmark's messages over two one-way ZeroMQ sockets per side. The client's first
 * message carries the port of its own PULL socket, and the server connects back to it before
 * anything is measured. After that both sides count through the same warm-up and timed messages
 * with no phase marker sent by the client, so the sequences in ServeZmq and ClientZmq have to
 * change together.
 */
#include "BenchZmq.h"

#include "BenchWire.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <zmq.h>

namespace bench {

namespace {

// One context and the two one-way sockets of a side: `in` (PULL) and `out`
// (PUSH). The server binds its PULL; the client binds its own PULL and
// names its port in the first message, so that the server's PUSH connects
// back: messages the other way (acknowledgements, echoes) stay PUSH/PULL.
class ZmqSide {
public:
    // Relies on context_ being declared before the sockets, since members are initialised in
    // declaration order.
    ZmqSide() : context_(zmq_ctx_new()), in_(zmq_socket(context_, ZMQ_PULL)), out_(zmq_socket(context_, ZMQ_PUSH)) {}
    ~ZmqSide()
    {
        int zero = 0;
        // Without a zero linger, zmq_ctx_term could wait for messages that can no longer be
        // delivered. It also waits for open sockets, so both are closed first.
        zmq_setsockopt(in_, ZMQ_LINGER, &zero, sizeof zero);
        zmq_setsockopt(out_, ZMQ_LINGER, &zero, sizeof zero);
        zmq_close(in_);
        zmq_close(out_);
        zmq_ctx_term(context_);
    }
    ZmqSide(const ZmqSide&) = delete;
    ZmqSide& operator=(const ZmqSide&) = delete;

    // Binds `in` on a free loopback port; the port, -1 on failure.
    int BindIn()
    {
        if (zmq_bind(in_, "tcp://127.0.0.1:*") != 0)
            return -1;
        char endpoint[128];
        std::size_t length = sizeof endpoint;
        if (zmq_getsockopt(in_, ZMQ_LAST_ENDPOINT, endpoint, &length) != 0)
            return -1;
        const char* colon = std::strrchr(endpoint, ':');
        return colon == nullptr ? -1 : std::atoi(colon + 1);
    }
    bool ConnectOut(int port)
    {
        const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
        return zmq_connect(out_, endpoint.c_str()) == 0;
    }
    bool Send(const char* data, std::size_t length) { return zmq_send(out_, data, length, 0) >= 0; }
    // One message into `buffer`; its length, -1 on failure.
    long Receive(std::vector<char>& buffer)
    {
        zmq_msg_t m;
        zmq_msg_init(&m);
        if (zmq_msg_recv(&m, in_, 0) < 0) {
            zmq_msg_close(&m);
            return -1;
        }
        const std::size_t n = zmq_msg_size(&m);
        // The buffer only grows and may be longer than the message, so callers go by the returned
        // length. The extra byte keeps data() usable for an empty message.
        if (buffer.size() < n + 1)
            buffer.resize(n + 1);
        std::memcpy(buffer.data(), zmq_msg_data(&m), n);
        zmq_msg_close(&m);
        return static_cast<long>(n);
    }

private:
    void* context_;
    void* in_;
    void* out_;
};

}  // namespace

int ServeZmq(const Options& o, ServerLink& link)
{
    RunState s;
    s.o = &o;
    ZmqSide z;
    const int port = z.BindIn();
    if (port < 0)
        return 1;
    const long before = ResidentKiB();
    link.ReportPort(port);
    std::vector<char> body;
    const long hello = z.Receive(body);
    // The greeting arrives without a terminating zero, so its length bounds the string before atoi
    // reads it.
    if (hello <= 0 || !z.ConnectOut(std::atoi(std::string(body.data(), static_cast<std::size_t>(hello)).c_str())))
        return 1;
    s.Accepted();  // the client's greeting stands for its connection
    const unsigned long warm = o.warm();
    const unsigned long all = warm + o.count;
    static const char none[1] = {0};
    // Counts from 1 so that got equals the messages received: with 100 warm-up and 1000 timed
    // messages, stream mode replies after 100 and after 1100.
    for (unsigned long got = 1; got <= all; ++got) {
        const long n = z.Receive(body);
        if (n < 0) {
            ++s.failures;
            break;
        }
        ++s.received;
        s.bytes += static_cast<std::uint64_t>(n);
        if (static_cast<unsigned long>(n) != o.size || !patternEnds(body.data(), static_cast<unsigned long>(n)))
            ++s.bad;
        bool ok = true;
        if (o.pingpong())
            ok = z.Send(body.data(), static_cast<std::size_t>(n));
        else if ((warm > 0 && got == warm) || got == all)
            ok = z.Send(none, 0);
        if (!ok) {
            ++s.failures;
            break;
        }
    }
    link.ReportDone(s, before);
    // Keeps the sockets open until the parent is done; with a zero linger, leaving earlier could
    // drop the last reply.
    link.AwaitParent();
    return s.failures == 0 ? 0 : 1;
}

bool ClientZmq(const Options& o, int port, RunState& s, Timing& t)
{
    ZmqSide z;
    const int back = z.BindIn();
    if (back < 0 || !z.ConnectOut(port))
        return false;
    const std::string hello = std::to_string(back);
    if (!z.Send(hello.data(), hello.size()))
        return false;
    std::vector<char> in;
    auto phase = [&](unsigned long n, bool timed) {
        for (unsigned long i = 0; i < n; ++i) {
            const Clock::time_point start = Clock::now();
            if (!z.Send(s.body.data(), o.size))
                return false;
            if (o.pingpong()) {
                if (z.Receive(in) != static_cast<long>(o.size))
                    return false;
                if (timed)
                    s.rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
        }
        // A send only queues the message, so a stream phase ends with the server's empty reply,
        // which shows that the whole phase arrived.
        return o.pingpong() || z.Receive(in) == 0;
    };
    // Skipped entirely at zero, because the server sends no warm-up reply then and the phase would
    // wait for it.
    bool ok = o.warm() == 0 || phase(o.warm(), false);
    t.t0 = Clock::now();
    ok = ok && phase(o.count, true);
    t.t1 = Clock::now();
    return ok;
}

}  // namespace bench
