// Fault injection for the socket calls of set-up paths.
//
// Include this header in exactly one source file of a test program: it
// defines socket, setsockopt, getsockopt, ioctl, bind, listen and connect for
// the whole program (the libraries under test included), each forwarding to
// the C library unless a SocketFault asks it to fail. It is kept out of the
// support library so that no other test program gets these definitions.
#pragma once

#include "IPC/IPC_Errors.h"
#include "framework/Vsk_GError.h"
#include "support/Entries.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <dlfcn.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <vector>

namespace ipctest {

// While alive, the `nth` call (counted from 1) of one socket-layer function
// fails with `error`; every other call goes through unchanged.
enum class SocketCall { Socket, Setsockopt, Getsockopt, Ioctl, Bind, Listen, Connect };
class SocketFault {
public:
    SocketFault(SocketCall call, int nth, int error);
    ~SocketFault();
    SocketFault(const SocketFault&) = delete;
    SocketFault& operator=(const SocketFault&) = delete;
};

namespace {

struct Fault {
    bool armed = false;
    SocketCall call = SocketCall::Setsockopt;
    int remaining = 0;
    int error = 0;
};

Fault gFault;

// True when this call is the one to fail; errno is then set.
bool inject(SocketCall call)
{
    if (!gFault.armed || gFault.call != call || --gFault.remaining != 0)
        return false;
    gFault.armed = false;
    errno = gFault.error;
    return true;
}

template <typename F>
F next(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

inline SocketFault::SocketFault(SocketCall call, int nth, int error)
{
    gFault = Fault{true, call, nth, error};
}

inline SocketFault::~SocketFault()
{
    gFault.armed = false;
}

// One set-up call made to fail: the `nth` call of `call` fails with
// `injected`; `error` is the errno the register then shows (another where
// the failure surfaces at a later call), and `format` is the text of the
// record with the one number it prints.
struct SetupFault {
    SocketCall call;
    int nth;
    int injected;
    int error;
    const char* format;
};

// Makes `attempt` meet `k` and checks what every refused set-up call of the
// connection recorders reports: -1, the register's code for `k.error`, the
// one record (printing that code, or the errno unless `recordShowsCode`),
// and a single Error() after the record, with the socket already closed; no
// descriptor is left open.
template <class Recorder, class Attempt>
void ExpectSetupRefused(const SetupFault& k, const Recorder& r, const LogCapture& log, Attempt attempt,
                        bool recordShowsCode)
{
    const int before = OpenDescriptorCount();
    int rc;
    {
        SocketFault fault(k.call, k.nth, k.injected);
        rc = attempt();
    }
    EXPECT_EQ(rc, -1);
    const unsigned long code = IPC_ERR_OS_BASE + static_cast<unsigned long>(k.error);
    EXPECT_EQ(VskGError.Get(), code);
    EXPECT_EQ(r.events, (std::vector<std::string>{ErrorEntry(code)}));
    char expected[100];
    std::snprintf(expected, sizeof expected, k.format, recordShowsCode ? static_cast<int>(code) : k.error);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{expected}));
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].records, 1u);
    EXPECT_EQ(r.errors[0].descriptors, before);
    EXPECT_EQ(OpenDescriptorCount(), before);
}

}  // namespace ipctest

// These definitions take the place of the C library's for the whole test
// program, the libraries under test included, and forward to it.
extern "C" {

int socket(int domain, int type, int protocol) __THROW
{
    using Fn = int (*)(int, int, int);
    static Fn real = ipctest::next<Fn>("socket");
    if (ipctest::inject(ipctest::SocketCall::Socket))
        return -1;
    return real(domain, type, protocol);
}

int setsockopt(int fd, int level, int name, const void* value, socklen_t length) __THROW
{
    using Fn = int (*)(int, int, int, const void*, socklen_t);
    static Fn real = ipctest::next<Fn>("setsockopt");
    if (ipctest::inject(ipctest::SocketCall::Setsockopt))
        return -1;
    return real(fd, level, name, value, length);
}

int getsockopt(int fd, int level, int name, void* value, socklen_t* length) __THROW
{
    using Fn = int (*)(int, int, int, void*, socklen_t*);
    static Fn real = ipctest::next<Fn>("getsockopt");
    if (ipctest::inject(ipctest::SocketCall::Getsockopt))
        return -1;
    return real(fd, level, name, value, length);
}

int ioctl(int fd, unsigned long request, ...) __THROW
{
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    using Fn = int (*)(int, unsigned long, ...);
    static Fn real = ipctest::next<Fn>("ioctl");
    if (ipctest::inject(ipctest::SocketCall::Ioctl))
        return -1;
    return real(fd, request, argument);
}

int bind(int fd, const sockaddr* address, socklen_t length) __THROW
{
    using Fn = int (*)(int, const sockaddr*, socklen_t);
    static Fn real = ipctest::next<Fn>("bind");
    if (ipctest::inject(ipctest::SocketCall::Bind))
        return -1;
    return real(fd, address, length);
}

int listen(int fd, int backlog) __THROW
{
    using Fn = int (*)(int, int);
    static Fn real = ipctest::next<Fn>("listen");
    if (ipctest::inject(ipctest::SocketCall::Listen))
        return -1;
    return real(fd, backlog);
}

int connect(int fd, const sockaddr* address, socklen_t length)
{
    using Fn = int (*)(int, const sockaddr*, socklen_t);
    static Fn real = ipctest::next<Fn>("connect");
    if (ipctest::inject(ipctest::SocketCall::Connect))
        return -1;
    return real(fd, address, length);
}

}  // extern "C"
