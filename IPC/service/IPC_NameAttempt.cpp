#include "IPC/service/IPC_NameAttempt.h"

#include "IPC/IPC_InetConnector.h"
#include "framework/Vsk_GError.h"

// One address's connector; its outcome goes to the attempt.
class IPC_Client::NameAttempt::Racer : public IPC_InetConnector {
public:
    explicit Racer(NameAttempt& owner) : owner_(owner) {}

protected:
    void ConnectionEstablished(SOCKET socket) override { owner_.racer_won(*this, socket); }
    void Select(SOCKET fd, unsigned short conditions) override
    {
        owner_.loop_.Select(this, fd, conditions);
    }
    void Error() override { owner_.racer_failed(VskGError.Get()); }

private:
    NameAttempt& owner_;
};

IPC_Client::NameAttempt::NameAttempt(Vsk_EventLoop& loop, Won won, Failed failed)
    : loop_(loop), resolver_(loop), won_(std::move(won)), failed_(std::move(failed))
{
}

IPC_Client::NameAttempt::~NameAttempt()
{
    Cancel();
}

void IPC_Client::NameAttempt::Start(const IPC_Address& target)
{
    Cancel();
    racers_.clear();
    addresses_.clear();
    next_ = 0;
    lastCode_ = 0;
    if (target.IsNumeric()) {
        addresses_.push_back(target);
        next();
        return;
    }
    resolver_.Resolve(target, [this](unsigned long code, const std::vector<IPC_Address>& found) {
        resolved(code, found);
    });
}

void IPC_Client::NameAttempt::Cancel()
{
    resolver_.Cancel();
    if (stagger_ != 0)
        loop_.CancelTimer(stagger_);
    stagger_ = 0;
    for (auto& r : racers_)
        r->CancelAttempt();  // nothing for one that has ended
    pending_ = 0;
    next_ = addresses_.size();
}

void IPC_Client::NameAttempt::resolved(unsigned long code, const std::vector<IPC_Address>& found)
{
    if (code != 0) {
        failed_(code);  // last: the callee may destroy the attempt
        return;
    }
    addresses_ = found;
    next_ = 0;
    next();
}

// Starts the next address; a failure at once moves on to the one after.
void IPC_Client::NameAttempt::next()
{
    if (stagger_ != 0)
        loop_.CancelTimer(stagger_);
    stagger_ = 0;
    while (next_ < addresses_.size()) {
        racers_.push_back(std::make_unique<Racer>(*this));
        Racer& racer = *racers_.back();
        ++pending_;
        inNext_ = true;
        racer.Connect(addresses_[next_++], 0);
        inNext_ = false;
        if (wonInNext_) {
            wonInNext_ = false;
            win(wonSocket_);  // last: the callee may destroy the attempt
            return;
        }
        if (pending_ != 0) {
            if (next_ < addresses_.size())
                stagger_ = loop_.RunAfter(kStagger, [this] {
                    stagger_ = 0;
                    next();
                });
            return;
        }
    }
    if (pending_ == 0)
        failed_(lastCode_);  // last: the callee may destroy the attempt
}

void IPC_Client::NameAttempt::racer_won(Racer&, SOCKET sock)
{
    --pending_;
    if (inNext_) {
        wonInNext_ = true;
        wonSocket_ = sock;
        return;
    }
    win(sock);  // last: the callee may destroy the attempt
}

void IPC_Client::NameAttempt::racer_failed(unsigned long code)
{
    --pending_;
    lastCode_ = code;
    if (inNext_)
        return;  // next() goes on with the next address
    if (next_ < addresses_.size()) {
        next();  // at once: the stagger is only for addresses that do not answer
        return;
    }
    if (pending_ == 0)
        failed_(lastCode_);  // last: the callee may destroy the attempt
}

void IPC_Client::NameAttempt::win(SOCKET sock)
{
    Cancel();  // the others given up, their sockets closed
    won_(sock);  // last: the callee may destroy the attempt
}
