#include "IPC/service/IPC_ConnectionHome.h"

#include "IPC/service/IPC_ConnectionLink.h"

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
    for (IPC_ConnectionLink* link : links_)
        delete link;
    links_.clear();
}

bool IPC_ConnectionHome::CloseLeastProgress()
{
    IPC_ConnectionLink* least = nullptr;
    std::size_t leastProgress = 0;
    for (IPC_ConnectionLink* link : links_) {
        std::size_t progress = 0;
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
