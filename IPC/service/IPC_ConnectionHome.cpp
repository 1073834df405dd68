/*
 * Owns the links of one loop and acts on them as a group: it closes them, picks one to give up
 * when room or budget is short, and sums their traffic. AskSharesBack reaches homes on other loops
 * by posting return_share to them, so each home's links and share are touched on their own loop.
 * Shutdown ends it all, and may run twice, as the destructor calls it again.
 */
#include "IPC/service/IPC_ConnectionHome.h"

#include "IPC/service/IPC_ConnectionLink.h"

namespace {

void add(IPC_Traffic& to, const IPC_Traffic& from)
{
    to.messagesReceived += from.messagesReceived;
    to.bytesReceived += from.bytesReceived;
    to.messagesSent += from.messagesSent;
    to.bytesSent += from.bytesSent;
}

}  // namespace

IPC_ConnectionHome::IPC_ConnectionHome(Vsk_EventLoop& loop, IPC_AdmissionPolicy* policy) : loop_(loop)
{
    if (policy != nullptr)
        share_ = std::make_unique<LineShare>(*policy);
}

IPC_ConnectionHome::~IPC_ConnectionHome()
{
    Shutdown();
}

void IPC_ConnectionHome::Destroy(IPC_ConnectionLink* link)
{
    links_.erase(link);
    delete link;
}

void IPC_ConnectionHome::CloseAll()
{
    // Close() ends a link at most; deletion always waits for posted work, so
    // the set does not change under the loop.
    for (IPC_ConnectionLink* link : links_)
        link->Close();
}

bool IPC_ConnectionHome::EvictSilent()
{
    IPC_AdmissionPolicy::SilentLongest<IPC_ConnectionLink> choice;
    for (IPC_ConnectionLink* link : links_)
        choice.Offer(link);
    if (choice.Chosen() == nullptr)
        return false;
    choice.Chosen()->Evict();
    return true;
}

void IPC_ConnectionHome::Shutdown()
{
    alive_.store(false, std::memory_order_release);
    // Links go before the share, because their destructors still give back the body budget they
    // hold.
    for (IPC_ConnectionLink* link : links_)
        delete link;
    links_.clear();
    // The policy may go right after the owner: nothing is left in it.
    share_.reset();
}

bool IPC_ConnectionHome::CloseLeastProgress()
{
    IPC_ConnectionLink* least = nullptr;
    std::size_t leastProgress = 0;
    for (IPC_ConnectionLink* link : links_) {
        std::size_t progress = 0;
        // On equal progress the link met first stays chosen.
        if (link->WaitingHolder(progress) && (least == nullptr || progress < leastProgress)) {
            least = link;
            leastProgress = progress;
        }
    }
    if (least == nullptr)
        return false;
    least->CloseForBudget();
    return true;
}

bool IPC_ConnectionHome::DropKeptBodies()
{
    bool freed = false;
    // The call stands left of the ||, so that every link is asked even after one has freed
    // something.
    for (IPC_ConnectionLink* link : links_)
        freed = link->DropKeptBody() || freed;
    return freed;
}

void IPC_ConnectionHome::AskSharesBack()
{
    DropKeptBodies();
    for (const std::weak_ptr<IPC_ConnectionHome>& weak : siblings_) {
        std::shared_ptr<IPC_ConnectionHome> home = weak.lock();
        // The exchange marks the home as asked; if it was marked already, a request is still
        // pending and no second one is posted.
        if (!home || home.get() == this || home->returnAsked_.exchange(true, std::memory_order_acq_rel))
            continue;
        if (&home->Loop() == &loop_) {
            home->return_share();
            continue;
        }
        home->Loop().Post([home] { home->return_share(); });
    }
}

void IPC_ConnectionHome::return_share()
{
    // Cleared before the work, so that a request arriving meanwhile is posted anew.
    returnAsked_.store(false, std::memory_order_release);
    if (!Alive())
        return;
    DropKeptBodies();
    if (share_)
        share_->share.ReturnUnused();
}

void IPC_ConnectionHome::AddClosed(const IPC_Traffic& traffic)
{
    add(closed_, traffic);
}

IPC_Traffic IPC_ConnectionHome::Traffic() const
{
    // A link's traffic may enter closed_ only as the link leaves links_, or it would count twice.
    IPC_Traffic all = closed_;
    for (const IPC_ConnectionLink* link : links_)
        add(all, link->Face().Traffic());
    return all;
}
