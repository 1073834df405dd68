// Internal (not installed): the poller's two kernel calls, through which a
// build with IPC_FIU=ON lets libfiu make them fail (the preload library of
// its fiu-run has no points for them). Points, enabled by fiu-run -c:
//   vsk/poller/epoll_ctl   fails with the failinfo as errno (ENOMEM if 0)
//   vsk/poller/epoll_wait  fails with the failinfo as errno (EINTR if 0)
// In every other build these are the plain calls.
#pragma once

#include <sys/epoll.h>

#ifdef FIU_ENABLE
#include <cerrno>
#include <cstdint>
#include <fiu.h>
#endif

inline int Vsk_EpollCtl(int epfd, int op, int fd, epoll_event* event)
{
#ifdef FIU_ENABLE
    if (fiu_fail("vsk/poller/epoll_ctl")) {
        const auto info = reinterpret_cast<std::intptr_t>(fiu_failinfo());
        errno = info != 0 ? static_cast<int>(info) : ENOMEM;
        return -1;
    }
#endif
    return ::epoll_ctl(epfd, op, fd, event);
}

inline int Vsk_EpollWait(int epfd, epoll_event* events, int capacity, int timeoutMs)
{
#ifdef FIU_ENABLE
    if (fiu_fail("vsk/poller/epoll_wait")) {
        const auto info = reinterpret_cast<std::intptr_t>(fiu_failinfo());
        errno = info != 0 ? static_cast<int>(info) : EINTR;
        return -1;
    }
#endif
    return ::epoll_wait(epfd, events, capacity, timeoutMs);
}
