/*
 * Maps one access level both to a socket file mode and to a check of a connected peer's
 * credentials, so a new level needs handling in both. It also builds service socket paths, reading
 * the root folder from the environment on each call, and can create the folders beneath it.
 */
#include "IPC/IPC_PeerAccess.h"

#include "IPC/IPC_Errors.h"
#include "framework/Conf_Params.h"
#include "framework/Vsk_GError.h"
#include "framework/Vsk_SocketLayer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

unsigned int IPC_SocketFileMode(IPC_PeerAccess who)
{
    switch (who) {
    case IPC_PeerAccess::User:
        return 0600;
    case IPC_PeerAccess::Group:
        return 0660;
    case IPC_PeerAccess::Anyone:
        return 0666;
    }
    // Reached only by a value outside the enumerators, which gets the strictest mode.
    return 0600;
}

bool IPC_PeerAllowed(const IPC_Credentials& peer, IPC_PeerAccess who)
{
    if (who == IPC_PeerAccess::Anyone)
        return true;
    if (!peer.known)
        return false;
    if (peer.uid == 0 || peer.uid == ::geteuid())
        return true;
    // Compares one group id only; supplementary groups are not consulted.
    return who == IPC_PeerAccess::Group && peer.gid == ::getegid();
}

bool IPC_IsUnixSocket(SOCKET socket)
{
    sockaddr_storage sa{};
    socklen_t length = sizeof sa;
    return ::getsockname(Vsk_Fd(socket), reinterpret_cast<sockaddr*>(&sa), &length) == 0 &&
           sa.ss_family == AF_UNIX;
}

namespace {

int fail(unsigned long code)
{
    VskGError.Set(code);
    return -1;
}

// Makes `path` as a folder with `mode` unless it exists as one.
int make_folder(const std::string& path, mode_t mode)
{
    if (::mkdir(path.c_str(), mode) == 0)
        return 0;
    // Saved at once, because stat() below may overwrite errno.
    const int e = errno;
    struct stat st {};
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return 0;
    // EEXIST left over here means the path is no usable folder, hence ENOTDIR.
    return fail(IPC_ERR_OS_BASE + static_cast<unsigned long>(e == EEXIST ? ENOTDIR : e));
}

}  // namespace

int IPC_LocalServicePath(const char* name, bool makeFolder, IPC_Address& out)
{
    if (name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr)
        return fail(IPC_ERR_BAD_ADDRESS);
    const char* root = std::getenv(Conf_Params::kPortsRootVariable);
    if (root == nullptr || root[0] == '\0')
        return fail(IPC_ERR_OS_BASE + ENOENT);
    const std::string run = std::string(root) + "/run";
    const std::string folder = run + "/Vsk";
    const std::string path = "unix:" + folder + "/" + name + ".sock";
    // Parsed before any folder is made, so a rejected path leaves nothing on disk.
    if (IPC_Address::Parse(path.c_str(), out) != 0)
        return -1;
    // Parent first: mkdir() creates one level, so the root itself must already exist.
    if (makeFolder && (make_folder(run, 0755) != 0 || make_folder(folder, 0700) != 0))
        return -1;
    return 0;
}
