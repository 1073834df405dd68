// The benchmark's message sequence on one connection, above any transport.
// Client, stream: the warm-up messages back to back, the server's
// acknowledgement, the timed messages back to back, the server's
// acknowledgement. Client, pingpong: warm-up round trips, then timed round
// trips. The server acknowledges or echoes and, when the last message has
// gone out, counts itself finished.
//
// Conn is the connection class that owns the Peer and provides
//   int Send(int type, const char* data, unsigned long length);
//   int Expect();               // ReceiveHeader
//   int Deliver(char* buffer);  // ReceiveMessage
// called directly, not through a virtual interface: an application calls its
// transmission directly, and so does the benchmark in every message.
#pragma once

#include "BenchProtocol.h"
#include "BenchWire.h"

#include <chrono>
#include <vector>

namespace bench {

template <class Conn>
class Peer final : public PeerStart {
public:
    Peer(RunState& s, bool server) : s_(s), server_(server) {}
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void Bind(Conn* t) { t_ = t; }

    void Start() override
    {
        expect();
        if (server_)
            return;
        phase_ = kWarmup;
        target_ = s_.o->warm();
        sent_ = 0;
        if (target_ == 0) {
            phase_ = kWarmed;
            ++s_.warmed;
            return;
        }
        sendData();
    }

    void StartTimed() override
    {
        phase_ = kTimed;
        target_ = s_.o->count;
        sent_ = 0;
        sendData();
    }

    // The transmission's callbacks.
    void OnHeader(int, unsigned long length)
    {
        if (buffer_.size() < length + 1)
            buffer_.resize(length + 1);
        if (t_->Deliver(buffer_.data()) != 0)
            OnError();
    }

    void OnMessage(int type, char* data, unsigned long length)
    {
        if (server_)
            serverMessage(type, data, length);
        else
            clientMessage(type, length);
    }

    void OnTransmitted()
    {
        // The reactor may report output once more after a completed send:
        // only a send this side made counts.
        if (!inFlight_)
            return;
        inFlight_ = false;
        if (server_) {
            if (acksOwed_ > 0) {
                --acksOwed_;
                sendAck();
            } else if (got_ == s_.o->warm() + s_.o->count && !finished_) {
                finished_ = true;
                ++s_.finished;
            }
            return;
        }
        if (!s_.o->pingpong() && (phase_ == kWarmup || phase_ == kTimed) && sent_ < target_)
            sendData();
    }

    void OnError()
    {
        // In accept mode the client ends every connection it makes; the server
        // meeting that end is no failure.
        if (server_ && s_.o->accept())
            return;
        s_.Failed();
    }

private:
    enum Phase { kIdle, kWarmup, kWarmed, kTimed, kDone };

    void expect()
    {
        if (t_->Expect() != 0)
            OnError();
    }

    void transmit(int type, const char* data, unsigned long length)
    {
        inFlight_ = true;
        if (t_->Send(type, data, length) != 0)
            OnError();
    }

    void sendData()
    {
        ++sent_;
        if (phase_ == kTimed && s_.o->pingpong())
            stamp_ = Clock::now();
        transmit(kTypeData, s_.body.data(), s_.o->size);
    }

    void sendAck()
    {
        static const char none[1] = {0};
        transmit(kTypeAck, none, 0);
    }

    void clientMessage(int type, unsigned long length)
    {
        if (!s_.o->pingpong()) {
            if (type != kTypeAck || length != 0) {
                ++s_.bad;
                OnError();
                return;
            }
            endPhase();
            return;
        }
        if (type != kTypeData || length != s_.o->size)
            ++s_.bad;
        if (phase_ == kTimed)
            s_.rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - stamp_).count());
        if (sent_ < target_) {
            sendData();
            expect();
            return;
        }
        endPhase();
    }

    void endPhase()
    {
        if (phase_ == kWarmup) {
            phase_ = kWarmed;
            ++s_.warmed;
            expect();
        } else if (phase_ == kTimed) {
            phase_ = kDone;
            ++s_.done;
        }
    }

    void serverMessage(int type, char* data, unsigned long length)
    {
        // Decided before expect(), which may deliver the following messages
        // before it returns.
        const unsigned long n = ++got_;
        ++s_.received;
        s_.bytes += length;
        if (type != kTypeData || length != s_.o->size || !patternEnds(data, length))
            ++s_.bad;
        const unsigned long warm = s_.o->warm();
        const unsigned long all = warm + s_.o->count;
        if (s_.o->pingpong()) {
            transmit(kTypeData, data, length);
        } else if ((warm > 0 && n == warm) || n == all) {
            if (inFlight_)
                ++acksOwed_;
            else
                sendAck();
        }
        if (n < all)
            expect();
    }

    RunState& s_;
    Conn* t_ = nullptr;
    const bool server_;
    Phase phase_ = kIdle;
    unsigned long target_ = 0;
    unsigned long sent_ = 0;
    unsigned long got_ = 0;
    int acksOwed_ = 0;
    bool inFlight_ = false;
    bool finished_ = false;
    Clock::time_point stamp_;
    std::vector<char> buffer_;
};

}  // namespace bench
