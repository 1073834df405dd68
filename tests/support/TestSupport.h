// Helpers shared by the tests: log capture, loopback socket pairs, ports.
#pragma once

#include "framework/Vsk_LogFile.h"
#include "framework/Vsk_Socket.h"
#include "support/Entries.h"

#include <functional>
#include <string>
#include <vector>

namespace ipctest {

// The tests' one log capture: takes over the process log while alive
// (threshold 7 unless given), keeps every record with the register's code
// at the moment it was written, and restores the previous threshold and the
// default destination afterwards. `onRecord`, when given, sees each record
// after it is kept (the journals of the recording doubles use it).
class LogCapture {
public:
    using Hook = std::function<void(const Vsk_LogRecord&, unsigned long codeAtRecord)>;

    explicit LogCapture(int threshold = 7, Hook onRecord = {});
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<Vsk_LogRecord>& records() const { return records_; }
    // The register's code at each record, in order.
    const std::vector<unsigned long>& codes() const { return codes_; }
    void clear()
    {
        records_.clear();
        codes_.clear();
    }
    // Records whose text equals `text` exactly.
    int count(const std::string& text) const;
    // Index of the first record whose text equals `text`, -1 when none.
    int find(const std::string& text) const;
    // Texts in order, for whole-sequence assertions.
    std::vector<std::string> texts() const;

private:
    std::vector<Vsk_LogRecord> records_;
    std::vector<unsigned long> codes_;
    Hook onRecord_;
    int savedThreshold_;
};

// A connected TCP pair over 127.0.0.1; both ends blocking. Closes what it
// still holds on destruction (release() an end that something else closes).
class TcpPair {
public:
    TcpPair();
    ~TcpPair();
    TcpPair(const TcpPair&) = delete;
    TcpPair& operator=(const TcpPair&) = delete;

    int a() const { return a_; }
    int b() const { return b_; }
    int releaseA();
    int releaseB();

private:
    int a_ = -1;
    int b_ = -1;
};

// An AF_UNIX stream pair; same ownership rule as TcpPair.
class UnixPair {
public:
    UnixPair();
    ~UnixPair();
    UnixPair(const UnixPair&) = delete;
    UnixPair& operator=(const UnixPair&) = delete;

    int a() const { return fds_[0]; }
    int b() const { return fds_[1]; }
    int releaseA();
    int releaseB();

private:
    int fds_[2] = {-1, -1};
};

// A TCP socket bound to 127.0.0.1 on a free port but not listening: a
// connect to that port is refused deterministically while it lives.
class BoundPort {
public:
    BoundPort();
    ~BoundPort();
    BoundPort(const BoundPort&) = delete;
    BoundPort& operator=(const BoundPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A TCP socket listening on 127.0.0.1 on a free port with `backlog`; nobody
// accepts unless the test does.
class ListeningPort {
public:
    explicit ListeningPort(int backlog = 8);
    ~ListeningPort();
    ListeningPort(const ListeningPort&) = delete;
    ListeningPort& operator=(const ListeningPort&) = delete;
    int fd() const { return fd_; }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Port a bound socket uses (getsockname), in host byte order.
int LocalPort(int fd);
// The descriptor is open in this process.
bool IsOpen(int fd);
inline bool IsOpen(SOCKET s) { return IsOpen(static_cast<int>(s)); }
// Number of open descriptors of this process.
int OpenDescriptorCount();
// Raises the soft descriptor limit to at least `wanted` (within the hard
// limit); false when the hard limit is below it. Many accounts start with a
// soft limit of 1,024.
bool RaiseDescriptorLimit(unsigned long wanted);

// True when the program runs under the memory checker (scripts/valgrind.sh
// says so): it holds descriptors of its own below a lowered limit and runs
// itself in place of /proc/self/exe, so the tests that depend on either skip.
bool UnderMemoryChecker();
void SetNonBlocking(int fd, bool on);
// Writes all of data (blocking fd); false on failure.
bool WriteAll(int fd, const void* data, size_t length);
// Reads exactly `length` bytes, waiting at most `timeoutMs` for each part;
// false on timeout, EOF or failure, so a missing byte cannot hang a test.
bool ReadExact(int fd, void* data, size_t length, int timeoutMs = 5000);
// The same with the default wait.
inline bool ReadAll(int fd, void* data, size_t length) { return ReadExact(fd, data, length); }
// The next `length` bytes as a string, "<missing bytes>" when they do not
// all arrive.
std::string ReadString(int fd, size_t length);
// No byte is waiting on `fd` right now.
bool NothingWaiting(int fd);
// `fd` becomes readable (a listening socket: a connection waits) within
// `timeoutMs`.
bool WaitReadable(int fd, int timeoutMs = 2000);
// 0 when the peer of `fd` has closed and nothing is left to read (waiting at
// most `timeoutMs` for it), the errno of a failed read, -1 when data came.
int EndOfStream(int fd, int timeoutMs = 5000);
inline bool AtEof(int fd, int timeoutMs = 5000) { return EndOfStream(fd, timeoutMs) == 0; }
// A blocking client connected to 127.0.0.1:port, or -1.
int ConnectLoopback(int port);

}  // namespace ipctest
