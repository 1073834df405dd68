// IPC_BudgetedReception: a message transmission whose body reads are paid
// for from an IPC_AdmissionPolicy's body budget, by the bytes that arrive.
//
// Base is IPC_ILTransmission or a class derived from it (IPC_QTransmission,
// IPC_AceInterface). Before every read of a body's rest the read is granted
// at most IPC_AdmissionPolicy::kReadGrant bytes of budget and limited to
// them; after it the body's claim is settled to what has arrived, so that
// between events a body holds exactly its arrived bytes and an announcement
// alone holds nothing. When no budget can be had, BudgetSpent() is called
// (once per wait): withhold IN from the loop and call RetryBudget() later.
//
// The deriving class calls BodyStarting() in HeaderReceived() just before
// ReceiveMessage(), BodyStarted() right after it, and BodyEnded() when the
// body is complete or abandoned (MessageReceived, a close).
//
// A large body's buffer may be kept for the next body with its pages
// resident: KeepBody() at the end of a body keeps its claim for them, the
// next body that goes into that buffer starts with it (BodyStarting(length,
// true)) and reads that far without asking for more, and ReleaseKept()
// gives it back once the buffer is gone. Before a body waits for budget,
// FreeBudget() is asked to give such buffers back.
//
// With a loop share (UseBudget's second argument), every grant and
// settlement goes through the share of the loop this transmission runs on.
//
// Does not own the policy or the share. Call only from the event loop's
// thread.
#pragma once

#include "IPC/IPC_AdmissionPolicy.h"
#include "framework/Vsk_Listener.h"

#include <cstddef>
#include <cstdint>

template <class Base>
class IPC_BudgetedReception : public Base {
public:
    using Base::Base;
    using Base::NetEvent;

    int NetEvent(SOCKET fd, unsigned short condition) override
    {
        if (condition == Vsk_Listener::OUT || !body_pending())
            return Base::NetEvent(fd, condition);
        const std::uint64_t body = bodySeq_;
        // A read that took all it was granted may have left bytes in a device
        // that reads ahead, where no readiness would report them: go on until
        // a read comes short.
        for (;;) {
            const std::size_t granted = grant();
            if (granted == 0)
                return 0;
            const std::size_t before = this->ReceivedCount();
            const int rc = Base::NetEvent(fd, condition);
            if (rc != 0 || body != bodySeq_ || !body_pending())
                return rc;
            const std::size_t arrived = this->ReceivedCount();
            settle(arrived);
            if (arrived - before < granted)
                return 0;
        }
    }

protected:
    void UseBudget(IPC_AdmissionPolicy& policy, IPC_AdmissionPolicy::LoopShare* share = nullptr)
    {
        policy_ = &policy;
        share_ = share;
    }

    void BodyStarting(unsigned long length, bool intoKept = false)
    {
        ++bodySeq_;
        bodyActive_ = true;
        bodyLength_ = length;
        if (intoKept) {
            policy_->NoteUnkept(kept_.Bytes());
            kept_.MoveTo(claim_);
            floor_ = claim_.Bytes();
        } else {
            ReleaseKept();
        }
        // The rest's first read may come inside ReceiveMessage(): it is
        // granted there, through NetEvent().
        this->SetReadLimit(0);
    }
    void BodyStarted()
    {
        if (body_pending())
            settle(this->ReceivedCount());
    }
    void BodyEnded()
    {
        bodyActive_ = waiting_ = false;
        floor_ = 0;
        settle(0);
        this->SetReadLimit(0xFFFFFFFFu);
    }

    // The body is complete and its buffer, of `resident` bytes resident,
    // stays for the next one: its claim stays with it. False (and the body
    // ended as by BodyEnded) when the claim cannot cover them.
    bool KeepBody(std::size_t resident)
    {
        if (floor_ > resident)
            resident = floor_;
        const std::size_t held = claim_.Bytes();
        if (held < resident && take(resident - held) < resident - held) {
            BodyEnded();
            return false;
        }
        settle_claim(kept_, 0);
        claim_.MoveTo(kept_);
        policy_->NoteKept(kept_.Bytes());
        BodyEnded();
        return true;
    }
    // The kept buffer is gone: its claim goes back.
    void ReleaseKept()
    {
        if (kept_.Bytes() == 0)
            return;
        policy_->NoteUnkept(kept_.Bytes());
        settle_claim(kept_, 0);
    }
    // The pages of the body's buffer beyond what has arrived were given
    // back: the body holds only its arrived bytes again.
    void LowerFloor()
    {
        floor_ = 0;
        if (body_pending())
            settle(this->ReceivedCount());
    }
    std::size_t KeptBudget() const { return kept_.Bytes(); }
    std::size_t Floor() const { return floor_; }

    // Gives back budget held by kept buffers before a body waits; true when
    // some came back.
    virtual bool FreeBudget() { return false; }

    // Waiting for budget; the bytes the body holds meanwhile.
    bool BudgetWaiting() const { return waiting_; }
    std::size_t BodyProgress() const { return claim_.Bytes(); }
    unsigned long BodyLength() const { return bodyLength_; }

    // Asks for budget again; true when the wait is over (select IN again,
    // then call NetEvent(socket, IN): bytes a device read ahead raise no
    // readiness of their own).
    bool RetryBudget()
    {
        if (!waiting_ || take(wanted()) == 0)
            return !waiting_;
        waiting_ = false;
        return true;
    }

    // The budget is spent and the body waits; once per wait.
    virtual void BudgetSpent() = 0;

private:
    bool body_pending() const { return bodyActive_ && (this->messageState & Base::IL_BODY_PENDING) != 0; }

    std::size_t wanted() const
    {
        const std::size_t rest = this->ReceiveOutstanding();
        return rest < IPC_AdmissionPolicy::kReadGrant ? rest : IPC_AdmissionPolicy::kReadGrant;
    }

    std::size_t grant()
    {
        const std::size_t arrived = this->ReceivedCount();
        const std::size_t want = wanted();
        std::size_t granted = claim_.Bytes() > arrived ? claim_.Bytes() - arrived : 0;
        if (granted < want)
            granted += take(want - granted);
        if (granted == 0 && FreeBudget())
            granted = take(want);
        if (granted == 0) {
            this->SetReadLimit(0);
            if (!waiting_) {
                waiting_ = true;
                policy_->Count(IPC_AdmissionPolicy::Refusal::Budget);
                BudgetSpent();
            }
            return 0;
        }
        waiting_ = false;
        this->SetReadLimit(static_cast<std::uint32_t>(granted));
        return granted;
    }

    std::size_t take(std::size_t bytes)
    {
        if (share_ == nullptr)
            return policy_->Grant(claim_, bytes, bodyLength_);
        return share_->GrantHeld(claim_, bytes) ? bytes : share_->Grant(claim_, bytes, bodyLength_);
    }
    // The body's claim is settled to what has arrived, or to the resident
    // part of a kept buffer it went into.
    void settle(std::size_t bytes) { settle_claim(claim_, bytes > floor_ ? bytes : floor_); }
    void settle_claim(IPC_AdmissionPolicy::Claim& claim, std::size_t bytes)
    {
        if (share_ == nullptr)
            policy_->Settle(claim, bytes);
        else if (!share_->SettleHeld(claim, bytes))
            share_->Settle(claim, bytes);
    }

    IPC_AdmissionPolicy* policy_ = nullptr;
    IPC_AdmissionPolicy::LoopShare* share_ = nullptr;
    IPC_AdmissionPolicy::Claim claim_;
    IPC_AdmissionPolicy::Claim kept_;  // of a kept buffer between bodies
    std::size_t floor_ = 0;            // resident bytes of the kept buffer the body went into
    unsigned long bodyLength_ = 0;
    std::uint64_t bodySeq_ = 0;
    bool bodyActive_ = false;
    bool waiting_ = false;
};
