// Vsk_LoopRegistry: the event loops of the process (their cores), so that
// the hooks the engine installs in the socket layer and the device driver
// reach the loops run by the calling thread.
//
// Does not own the loops: each adds itself when constructed and removes
// itself when destroyed. Any thread may call it; a callback runs under the
// registry's lock and must not add or remove a loop.
#pragma once

class Vsk_LoopCore;

class Vsk_LoopRegistry {
public:
    Vsk_LoopRegistry() = delete;

    static void Add(Vsk_LoopCore* loop);
    static void Remove(Vsk_LoopCore* loop);

    // Calls match(loop, fd) for each loop run by the calling thread until one
    // answers true; answers that loop, or null.
    using Match = bool (*)(Vsk_LoopCore& loop, int fd);
    static Vsk_LoopCore* FindOnThisThread(Match match, int fd);
};
