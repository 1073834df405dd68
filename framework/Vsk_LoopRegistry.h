// Vsk_LoopRegistry: the event loops of the process, so that closesocket()
// and the gathering devices reach the loops run by the calling thread.
//
// Does not own the loops: each adds itself when constructed and removes
// itself when destroyed. Any thread may call it; a callback runs under the
// registry's lock and must not add or remove a loop.
#pragma once

class Vsk_EventLoop;

class Vsk_LoopRegistry {
public:
    Vsk_LoopRegistry() = delete;

    static void Add(Vsk_EventLoop* loop);
    static void Remove(Vsk_EventLoop* loop);

    // Calls match(loop, fd) for each loop run by the calling thread until one
    // answers true; answers that loop, or null.
    using Match = bool (*)(Vsk_EventLoop& loop, int fd);
    static Vsk_EventLoop* FindOnThisThread(Match match, int fd);
};
