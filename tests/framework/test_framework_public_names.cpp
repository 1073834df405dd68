// The installed headers leave the Windows Sockets names the library's own
// sources use (framework/Vsk_SocketPlatform.h) to their users: this file
// includes every installed header and then declares those names itself, at
// global scope, so that a header that pushed any of them into the users'
// namespace again makes it fail to compile.
#include "IPC/IPC_AceInterface.h"
#include "IPC/IPC_AceQInterface.h"
#include "IPC/IPC_AceReactor.h"
#include "IPC/IPC_ErrorText.h"
#include "IPC/IPC_Errors.h"
#include "IPC/IPC_ILTransmission.h"
#include "IPC/IPC_InetConnector.h"
#include "IPC/IPC_InetListener.h"
#include "IPC/IPC_LLTransmission.h"
#include "IPC/IPC_QTransmission.h"
#include "IPC/IPC_Service.h"
#include "IPC/IPC_SocketOptions.h"
#include "IPC/IPC_Version.h"
#include "framework/Com_GatheringDevice.h"
#include "framework/Com_INetDevice.h"
#include "framework/Conf_Params.h"
#include "framework/ToUTF8.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_GError.h"
#include "framework/Vsk_Listener.h"
#include "framework/Vsk_LogFile.h"
#include "framework/Vsk_SocketLayer.h"
#include "framework/Vsk_SocketWrapper.h"
#include "framework/Vsk_oBuffer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A user's own definitions; internal linkage, so that none of them stands
// in for the library's exported functions of the same name.
constexpr int SOCKET_ERROR = 1;
constexpr int WSAEWOULDBLOCK = 2;
constexpr int WSAEINPROGRESS = 3;
constexpr unsigned long FORMAT_MESSAGE_ALLOCATE_BUFFER = 4;
int WSAGetLastError() { return 5; }
int Vsk_Fd(int s) { return s + 6; }

}  // namespace

static int freed = 0;
static void* LocalFree(void*) { return &freed; }
static unsigned long FormatMessageA(unsigned long, const void*, unsigned long, unsigned long, char*, unsigned long,
                                    void*)
{
    return 7;
}

TEST(PublicHeaders, LeaveTheWindowsSocketsNamesToTheirUsers)
{
    EXPECT_EQ(SOCKET_ERROR + WSAEWOULDBLOCK + WSAEINPROGRESS, 6);
    EXPECT_EQ(FORMAT_MESSAGE_ALLOCATE_BUFFER, 4u);
    EXPECT_EQ(WSAGetLastError(), 5);
    EXPECT_EQ(Vsk_Fd(1), 7);
    EXPECT_EQ(LocalFree(nullptr), &freed);
    EXPECT_EQ(FormatMessageA(0, nullptr, 0, 0, nullptr, 0, nullptr), 7u);
    // What users call stays available.
    EXPECT_NE(&closesocket, nullptr);
    EXPECT_NE(&ioctlsocket, nullptr);
    EXPECT_GT(std::strlen(IPC_Version()), 0u);
}
