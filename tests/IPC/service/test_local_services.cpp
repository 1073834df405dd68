// Named local services on a Unix socket, $VOSKE_ROOT/run/Vsk/NAME.sock,
// beside the ports file: served and found by name, the folder made with
// mode 0700, a path beyond 107 bytes refused with its own code, and the
// ports file neither read nor needed.
#include "IPC/IPC_Errors.h"
#include "support/AddressSupport.h"
#include "support/PortsFile.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LocalServices, ServedAndFoundByName)
{
    ipctest::PortsFile ports("other");  // a VOSKE_ROOT of the test's own, no entry "echo"
    const std::string root = std::getenv("VOSKE_ROOT");
    Vsk_EventLoop loop;
    ipctest::EchoServer echo(loop);
    ASSERT_EQ(echo.server.ListenLocal("echo"), 0) << VskGError.Get();
    const std::string path = root + "/run/Vsk/echo.sock";
    EXPECT_EQ(echo.server.Addresses()[0].Text(), "unix:" + path);
    struct stat st {};
    ASSERT_EQ(::stat((root + "/run/Vsk").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    bool echoed = false;
    IPC_Client client(loop);
    client.onOpen = [](IPC_Connection& c) { c.Send(3, "abc", 3); };
    client.onMessage = [&](IPC_Connection& c, int, const char* data, std::size_t n) {
        echoed = std::string(data, n) == "abc";
        c.Close();
    };
    ASSERT_EQ(client.ConnectLocal("echo"), 0);
    loop.RunUntil([&] { return echoed; }, std::chrono::seconds(10));
    EXPECT_TRUE(echoed);
    ASSERT_EQ(echo.peers.size(), 1u);
    EXPECT_EQ(echo.peers[0], "unix:" + path);
    EXPECT_TRUE(echo.credentials[0].known);

    // A service nobody serves fails through onConnectFailed, like any socket.
    unsigned long failed = 0;
    IPC_Client nobody(loop);
    nobody.onConnectFailed = [&](unsigned long code) { failed = code; };
    ASSERT_EQ(nobody.ConnectLocal("absent"), 0);
    loop.RunUntil([&] { return failed != 0; }, std::chrono::seconds(10));
    EXPECT_EQ(failed, IPC_ERR_OS_BASE + ENOENT);
    echo.server.Stop();
    loop.RunUntil([&] { return echo.server.Connections() == 0; }, std::chrono::seconds(5));
    // Stopped, the server listens again on a listener of its own.
    EXPECT_EQ(echo.server.ListenLocal("echo"), 0) << VskGError.Get();
    echo.server.Stop();
    ::rmdir((root + "/run/Vsk").c_str());
    ::rmdir((root + "/run").c_str());
}

// The path's length decides at 107 bytes; names that would leave the folder
// are no names.
TEST(LocalServices, PathLimitAndBadNames)
{
    ipctest::PortsFile ports("other");
    const std::string root = std::getenv("VOSKE_ROOT");
    const std::size_t fixed = root.size() + std::string("/run/Vsk/.sock").size();
    ASSERT_LT(fixed, 100u);
    const std::string fits(107 - fixed, 'n'), over(108 - fixed, 'n');
    Vsk_EventLoop loop;
    IPC_Server server(loop);
    EXPECT_EQ(server.ListenLocal(fits.c_str()), 0) << VskGError.Get();
    IPC_Server second(loop);
    EXPECT_EQ(second.ListenLocal(over.c_str()), -1);
    EXPECT_EQ(VskGError.Get(), IPC_ERR_PATH_TOO_LONG);
    IPC_Client client(loop);
    EXPECT_EQ(client.ConnectLocal(over.c_str()), -1);
    EXPECT_EQ(VskGError.Get(), IPC_ERR_PATH_TOO_LONG);
    for (const char* bad : {"", "../x", "a/b"}) {
        EXPECT_EQ(second.ListenLocal(bad), -1) << bad;
        EXPECT_EQ(VskGError.Get(), IPC_ERR_BAD_ADDRESS) << bad;
    }
    server.Stop();
    ::rmdir((root + "/run/Vsk").c_str());
    ::rmdir((root + "/run").c_str());
}

}  // namespace
