/*
 * Drives the message sequence of one connection over whatever Transport is bound, and keeps the
 * counts of one process side in a shared RunState. A client gets Start() and later StartTimed(); a
 * server gets only Start() and then reacts to what arrives. Completions of the transport come back
 * through OnHeader, OnMessage and OnTransmitted, and those calls send the next message or close a
 * phase. Each reception has to be requested with expect(), so a path that still awaits an answer
 * must call it.
 */
#include "BenchProtocol.h"

#include "BenchWire.h"
#include "framework/Vsk_GError.h"

#include <unistd.h>

namespace bench {

RunState::~RunState()
{
    for (int fd : held)
        ::close(fd);
}

void RunState::Failed()
{
    ++failures;
    lastError = VskGError.Get();
}

void RunState::Add(const RunState& from)
{
    connected += from.connected;
    warmed += from.warmed;
    done += from.done;
    rtts.insert(rtts.end(), from.rtts.begin(), from.rtts.end());
    finished += from.finished;
    received += from.received;
    bytes += from.bytes;
    bad += from.bad;
    failures += from.failures;
    if (from.lastError != 0)
        lastError = from.lastError;
}

void RunState::Accepted()
{
    const int n = ++accepted;
    if (!o->accept())
        return;
    // The idle connections come first: with 2 idle and a count of 5, the third accept is the first
    // timed one and the seventh the last. With a count of 1 both stamps fall on the same accept.
    if (n == o->idle + 1)
        firstTimedAccept = Clock::now();
    if (n == o->idle + static_cast<int>(o->count))
        lastTimedAccept = Clock::now();
}

bool RunState::ServerDone() const
{
    if (o->accept())
        return accepted == o->idle + static_cast<int>(o->count);
    return finished == o->connections;
}

void Peer::Start()
{
    expect();
    if (server_)
        return;
    phase_ = kWarmup;
    target_ = s_.o->warm();
    sent_ = 0;
    // Without warm-up messages the server sends no answer that could end the phase, so it is
    // counted as warmed here.
    if (target_ == 0) {
        phase_ = kWarmed;
        ++s_.warmed;
        return;
    }
    sendData();
}

void Peer::StartTimed()
{
    phase_ = kTimed;
    target_ = s_.o->count;
    sent_ = 0;
    sendData();
}

void Peer::OnHeader(int, unsigned long length)
{
    // The buffer only grows, and the extra byte gives even an empty message some storage.
    if (buffer_.size() < length + 1)
        buffer_.resize(length + 1);
    if (t_->Deliver(buffer_.data()) != 0)
        OnError();
}

void Peer::OnMessage(int type, char* data, unsigned long length)
{
    if (server_)
        serverMessage(type, data, length);
    else
        clientMessage(type, length);
}

void Peer::OnTransmitted()
{
    // The reactor may report output once more after a completed send:
    // only a send this side made counts.
    if (!inFlight_)
        return;
    // Cleared before sendAck(), which sets it again for the next send.
    inFlight_ = false;
    if (server_) {
        if (acksOwed_ > 0) {
            --acksOwed_;
            sendAck();
        } else if (got_ == s_.o->warm() + s_.o->count && !finished_) {
            // Reached when the last echo or acknowledgement has gone out. If the last message
            // arrives while the warm-up acknowledgement is still in flight, the first completion
            // sends the owed one and the second gets here.
            finished_ = true;
            ++s_.finished;
        }
        return;
    }
    if (!s_.o->pingpong() && (phase_ == kWarmup || phase_ == kTimed) && sent_ < target_)
        sendData();
}

void Peer::OnError()
{
    // In accept mode the client ends every connection it makes; the server
    // meeting that end is no failure.
    if (server_ && s_.o->accept())
        return;
    s_.Failed();
}

void Peer::expect()
{
    if (t_->Expect() != 0)
        OnError();
}

void Peer::transmit(int type, const char* data, unsigned long length)
{
    inFlight_ = true;
    if (t_->Send(type, data, length) != 0)
        OnError();
}

void Peer::sendData()
{
    ++sent_;
    if (phase_ == kTimed && s_.o->pingpong())
        stamp_ = Clock::now();
    transmit(kTypeData, s_.body.data(), s_.o->size);
}

void Peer::sendAck()
{
    static const char none[1] = {0};
    transmit(kTypeAck, none, 0);
}

void Peer::clientMessage(int type, unsigned long length)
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

void Peer::endPhase()
{
    if (phase_ == kWarmup) {
        phase_ = kWarmed;
        ++s_.warmed;
        // StartTimed() only sends, so the reception for the timed phase's first answer is
        // requested here.
        expect();
    } else if (phase_ == kTimed) {
        phase_ = kDone;
        ++s_.done;
    }
}

void Peer::serverMessage(int type, char* data, unsigned long length)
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
        // With 10 warm-up and 100 timed messages this is reached at messages 10 and 110. One send
        // runs at a time, so a busy transport leaves the acknowledgement to OnTransmitted().
        if (inFlight_)
            ++acksOwed_;
        else
            sendAck();
    }
    if (n < all)
        expect();
}

}  // namespace bench
