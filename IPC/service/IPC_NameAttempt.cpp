#include "IPC/service/IPC_NameAttempt.h"

#include "IPC/IPC_Errors.h"
#include "IPC/IPC_InetConnector.h"
#include "IPC/IPC_Log.h"
#include "framework/Vsk_GError.h"

// One address's connector; its outcome goes to the attempt.
class IPC_Client::NameAttempt::Racer : public IPC_InetConnector {
public:
    Racer(NameAttempt& owner, std::size_t index) : owner_(owner), index_(index) {}
    std::size_t Index() const { return index_; }  // of its address

protected:
    void ConnectionEstablished(SOCKET socket) override { owner_.racer_won(*this, socket); }
    void Select(SOCKET fd, unsigned short conditions) override
    {
        owner_.loop_.Select(this, fd, conditions);
    }
    void Error() override { owner_.racer_failed(VskGError.Get()); }

private:
    NameAttempt& owner_;
    std::size_t index_;
};

IPC_Client::NameAttempt::NameAttempt(Vsk_EventLoop& loop, Won won, Failed failed, std::string servers)
    : loop_(loop), resolver_(loop), won_(std::move(won)), failed_(std::move(failed)), servers_(std::move(servers))
{
    resolver_.UseServers(servers_);
}

IPC_Client::NameAttempt::~NameAttempt()
{
    Cancel();
}

void IPC_Client::NameAttempt::reset()
{
    Cancel();
    racers_.clear();
    addresses_.clear();
    targetOf_.clear();
    targets_.clear();
    targetResolvers_.clear();
    next_ = 0;
    nextTarget_ = 0;
    lastCode_ = 0;
    wonHost_.clear();
    service_.clear();
    domain_.clear();
}

void IPC_Client::NameAttempt::Start(const IPC_Address& target)
{
    reset();
    if (target.IsNumeric()) {
        addresses_.push_back(target);
        next();
        return;
    }
    resolver_.Resolve(target, [this](unsigned long code, const std::vector<IPC_Address>& found) {
        resolved(code, found);
    });
}

void IPC_Client::NameAttempt::StartService(const std::string& service, const std::string& domain)
{
    reset();
    service_ = service;
    domain_ = domain;
    resolver_.ResolveService(service, domain,
                             [this](unsigned long code, const std::vector<IPC_Resolver::Target>& targets) {
                                 found_service(code, targets);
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
    nextTarget_ = targets_.size();
    for (auto& r : targetResolvers_)
        r->Cancel();
    resolving_ = 0;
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

void IPC_Client::NameAttempt::found_service(unsigned long code, const std::vector<IPC_Resolver::Target>& targets)
{
    if (code != 0) {
        failed_(code);  // the resolver wrote the record; last: the callee may destroy the attempt
        return;
    }
    targets_ = targets;
    nextTarget_ = 0;
    next();
}

// Takes the next target: true when it is done with at once (a numeric
// target, appended, or one that is no address), false while its name is
// being resolved (target_resolved goes on).
bool IPC_Client::NameAttempt::start_target()
{
    const std::size_t index = nextTarget_++;
    const IPC_Resolver::Target& t = targets_[index];
    const std::string port = std::to_string(t.port);
    const std::string text = t.host.find(':') != std::string::npos ? "[" + t.host + "]:" + port : t.host + ":" + port;
    IPC_Address address;
    if (IPC_Address::Parse(text.c_str(), address) != 0) {
        lastCode_ = VskGError.Get();
        return true;
    }
    if (address.IsNumeric()) {
        addresses_.push_back(address);
        targetOf_.push_back(index);
        return true;
    }
    // A resolver of its own: a name that is slow to answer does not hold
    // the next target's.
    targetResolvers_.push_back(std::make_unique<IPC_Resolver>(loop_));
    IPC_Resolver& resolver = *targetResolvers_.back();
    resolver.UseServers(servers_);
    ++resolving_;
    resolver.Resolve(address, [this, index](unsigned long code, const std::vector<IPC_Address>& found) {
        target_resolved(index, code, found);
    });
    return false;
}

void IPC_Client::NameAttempt::target_resolved(std::size_t target, unsigned long code,
                                              const std::vector<IPC_Address>& found)
{
    --resolving_;
    if (code != 0)
        lastCode_ = code;  // the resolver wrote its record; the next target follows
    for (const IPC_Address& a : found) {
        addresses_.push_back(a);
        targetOf_.push_back(target);
    }
    next();
}

// Something left to start: an address, or a target to resolve.
bool IPC_Client::NameAttempt::more() const
{
    return next_ < addresses_.size() || nextTarget_ < targets_.size();
}

void IPC_Client::NameAttempt::arm_stagger()
{
    if (stagger_ != 0)
        loop_.CancelTimer(stagger_);
    stagger_ = loop_.RunAfter(kStagger, [this] {
        stagger_ = 0;
        next(true);
    });
}

// Starts the next address, or when the addresses are used up the next
// target: at once when nothing else is under way, otherwise when the
// stagger has passed (`byStagger`). A failure at once moves on to the one
// after.
void IPC_Client::NameAttempt::next(bool byStagger)
{
    for (;;) {
        if (next_ < addresses_.size()) {
            if (stagger_ != 0)
                loop_.CancelTimer(stagger_);
            stagger_ = 0;
            const std::size_t index = next_++;
            racers_.push_back(std::make_unique<Racer>(*this, index));
            Racer& racer = *racers_.back();
            ++pending_;
            inNext_ = true;
            racer.Connect(addresses_[index], 0);
            inNext_ = false;
            if (wonInNext_ != nullptr) {
                const Racer* winner = wonInNext_;
                wonInNext_ = nullptr;
                win(*winner, wonSocket_);  // last: the callee may destroy the attempt
                return;
            }
            if (pending_ != 0) {
                if (more())
                    arm_stagger();
                return;
            }
            continue;
        }
        if (nextTarget_ == targets_.size())
            break;
        if ((pending_ != 0 || resolving_ != 0) && !byStagger) {
            if (stagger_ == 0)
                arm_stagger();
            return;  // an answer, a failure or the stagger goes on
        }
        byStagger = false;
        if (stagger_ != 0)
            loop_.CancelTimer(stagger_);
        stagger_ = 0;
        if (!start_target()) {
            if (more())
                arm_stagger();
            return;
        }
    }
    if (pending_ == 0 && resolving_ == 0)
        fail();  // last: the callee may destroy the attempt
}

void IPC_Client::NameAttempt::racer_won(Racer& racer, SOCKET sock)
{
    --pending_;
    if (inNext_) {
        wonInNext_ = &racer;
        wonSocket_ = sock;
        return;
    }
    win(racer, sock);  // last: the callee may destroy the attempt
}

void IPC_Client::NameAttempt::racer_failed(unsigned long code)
{
    --pending_;
    lastCode_ = code;
    if (inNext_)
        return;  // next() goes on with the next address
    next();  // at once: the stagger is only for what does not answer
}

void IPC_Client::NameAttempt::win(const Racer& racer, SOCKET sock)
{
    const std::size_t index = racer.Index();
    wonHost_ = index < targetOf_.size() ? targets_[targetOf_[index]].host : std::string();
    Cancel();  // the others given up, their sockets closed
    won_(sock);  // last: the callee may destroy the attempt
}

// Every address (and target) has failed.
void IPC_Client::NameAttempt::fail()
{
    if (service_.empty()) {
        failed_(lastCode_);  // last: the callee may destroy the attempt
        return;
    }
    VskGError.Set(IPC_ERR_SERVICE_UNREACHABLE);
    IPC_LOG(3, "IPC_Client::ConnectService",
            "ConnectService: [%s] in [%s] failed: no target reached, the last failing with [%d], error = [%d].\n",
            service_.c_str(), domain_.c_str(), static_cast<int>(lastCode_),
            static_cast<int>(IPC_ERR_SERVICE_UNREACHABLE));
    failed_(IPC_ERR_SERVICE_UNREACHABLE);  // last: the callee may destroy the attempt
}
