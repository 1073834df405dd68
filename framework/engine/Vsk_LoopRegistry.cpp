/*
 * Keeps the process's loop cores in one list behind one mutex, which adding, removing and
 * searching each hold throughout. A match callback that calls back into the registry, even to
 * search, would lock that non-recursive mutex twice.
 */
#include "framework/engine/Vsk_LoopRegistry.h"

#include "framework/engine/Vsk_LoopCore.h"

#include <mutex>
#include <vector>

namespace {

std::mutex& registryMutex()
{
    static std::mutex m;
    return m;
}

std::vector<Vsk_LoopCore*>& registry()
{
    // Never destroyed, so that a loop outliving static destruction can
    // still leave it.
    static auto* loops = new std::vector<Vsk_LoopCore*>;
    return *loops;
}

}  // namespace

void Vsk_LoopRegistry::Add(Vsk_LoopCore* loop)
{
    std::lock_guard<std::mutex> lock(registryMutex());
    registry().push_back(loop);
}

void Vsk_LoopRegistry::Remove(Vsk_LoopCore* loop)
{
    std::lock_guard<std::mutex> lock(registryMutex());
    std::vector<Vsk_LoopCore*>& loops = registry();
    for (std::size_t i = 0; i < loops.size(); ++i) {
        if (loops[i] == loop) {
            // The last entry fills the gap, so order is not kept: removing A from A, B, C leaves
            // C, B.
            loops[i] = loops.back();
            loops.pop_back();
            break;
        }
    }
}

Vsk_LoopCore* Vsk_LoopRegistry::FindOnThisThread(Match match, int fd)
{
    std::lock_guard<std::mutex> lock(registryMutex());
    for (Vsk_LoopCore* loop : registry())
        if (loop->IsInLoopThread() && match(*loop, fd))
            return loop;
    return nullptr;
}
