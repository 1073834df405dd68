// Com_GatheringDevice: the network device of the transmissions a
// Vsk_EventLoop serves, moving many messages per system call.
//
// Read-ahead. A read that finds the device empty asks the socket, in one
// readv, for the caller's bytes straight into the caller's memory and for up
// to 64 KiB more into a block of the loop's pool. Later reads are served
// from the block, and HasPendingInput answers yes from it without a system
// call; with the block empty it answers as the direct device does (yes
// while the last read filled its request). A chain of more than
// kMaxPendingChain consecutive yes answers is broken by one no, as with the
// direct device; the loop then reports input still held as an input event
// of its own, without waiting for the socket.
//
// Gathering. A write of at most kGatherLimit bytes (or the limit set with
// GatherUpTo) that fits is appended to a block and counts as written; the
// loop flushes the block with one writev before it waits. A larger write, or one that does not fit, goes out with
// what is gathered in one writev, straight from the caller's memory. Blocks
// go back to the pool when they empty, so an idle device holds none.
//
// Only a loop that watches the device's socket drives it: a Vsk_EventLoop,
// also the one under IPC_AceReactor, whose handlers' handles it watches;
// the device talks to that loop's Vsk_DeviceDriver alone. Where none does
// (ACE's own reactors, an application's own loop) the device behaves as the
// direct one: no read-ahead, no gathering, every call one system call.
//
// Bytes accepted are never lost. A flush that would block is finished by
// the loop when the socket becomes writable, behind a watch of its own that
// Select and WatchCount do not see. A new socket, or a destruction, with
// bytes pending hands them to the loop, which sends them without blocking;
// when the socket is then closed with closesocket(), the loop closes it
// after the last byte, gracefully, or with a reset when the peer has not
// taken them within Vsk_EventLoop::kOrphanLimit. A flush that fails makes the
// next Read or Write fail with that socket error. Held input is dropped with
// the socket, as a close drops the kernel's.
//
// Sealing. A device layered on this one that holds output of its own to
// transform before it leaves (the TLS device gathers plaintext and seals
// it into records) installs a Sealer and, after each write it holds, asks
// SealBeforeFlush(): the loop then calls Seal() just before this device's
// flush in that round, so the records join the round's one writev, and
// again when the socket becomes writable after a Seal() that could not
// finish. At a close the layer writes its last records with WriteAll(),
// which never refuses bytes while a loop drives the socket.
//
// Call only from the thread that runs the loop.
#pragma once

#include "framework/Com_INetDevice.h"
#include "framework/Vsk_Export.h"
#include "framework/Vsk_Socket.h"
#include "framework/Vsk_SocketWrapper.h"

#include <cstdint>
#include <sys/uio.h>

class Vsk_DeviceDriver;

class VSK_EXPORT Com_GatheringDevice : public Com_INetDevice {
public:
    // Writes of up to this many bytes are gathered; larger ones go out from
    // the caller's memory.
    static constexpr int kGatherLimit = 8192;
    // Bytes of a pool block (64 KiB) the device reads ahead into or gathers
    // in: one less than the block, so that every offset fits 16 bits.
    static constexpr int kBlockUse = 64 * 1024 - 1;

    // What the layer above gives the loop to call before this device's
    // flush: it writes what it holds through this device (calling no
    // callback, touching no other device) and answers true when nothing is
    // held any more, false when the socket could take no more.
    class Sealer {
    public:
        virtual bool Seal() = 0;

    protected:
        ~Sealer() = default;
    };

    explicit Com_GatheringDevice(Vsk_SocketWrapper& socket);
    ~Com_GatheringDevice() override;

    // The sealer (null: none); not owned, and must outlive its
    // installation.
    void SetSealer(Sealer* sealer) { sealer_ = sealer; }
    // Writes of up to `limit` bytes (at most kBlockUse) are gathered from
    // now on, kGatherLimit until then: a layer above whose writes are whole
    // records of 16 KiB raises it, so that several leave in one system call.
    void GatherUpTo(int limit)
    {
        gatherLimit_ = static_cast<std::uint16_t>(limit < 0 ? 0 : limit > kBlockUse ? kBlockUse : limit);
    }
    // The sealer is called before this round's flush: true when a loop
    // drives the socket now; false, and no call, otherwise (the layer then
    // writes at once).
    bool SealBeforeFlush();
    // Has the loop report input a layer above holds (decrypted bytes) as
    // an input event of its own, as it does for read-ahead input when a
    // chain of HasPendingInput answers is broken: false when no loop drives
    // the socket.
    bool ReportInputLater();
    // Takes all `length` bytes while a loop drives the socket, whatever the
    // socket can take now: what does not fit the device's block is handed
    // to the loop in further blocks, sent in order before the socket closes.
    // Otherwise as Write.
    int WriteAll(const char* data, int length);

    int Read(char* buffer, int length, int flags) override;
    void AttachSocket(Vsk_SocketWrapper& socket) override;
    int HasPendingInput() override;

    // Bytes read ahead and not yet served; bytes gathered and not yet sent.
    int InputHeld() const { return int{inEnd_} - int{inBegin_}; }
    int OutputHeld() const { return int{outEnd_} - int{outBegin_}; }

protected:
    int WriteData(const char* data, int length, int flags) override;

    // The two system calls, points for tests that serve chosen chunks: they
    // answer as readv and as a non-blocking sendmsg without SIGPIPE do.
    virtual long ReadSocket(const iovec* parts, int count);
    virtual long WriteSocket(const iovec* parts, int count);

private:
    friend class Vsk_DeviceDriver;

    Vsk_DeviceDriver* driver(int fd);
    Vsk_DeviceDriver* rebind(int fd);
    // The descriptor, or -1 for no socket (handles are below 2^31).
    int socket_fd() const
    {
        const SOCKET s = wrapper;
        return s > static_cast<SOCKET>(0x7fffffff) ? -1 : static_cast<int>(s);
    }
    int read(char* buffer, int length, int flags);
    long read_ahead(Vsk_DeviceDriver& driver, char* buffer, int length);
    int write_through(const char* data, int length);
    int fail_pending();
    void release_input();
    void release_output();
    void let_go();

    // For the driver: the sealer's call when one is due; true when the
    // sealer holds nothing more.
    bool seal();
    // For the driver: seals, then sends what is gathered; 1 when nothing is
    // left (sent, or dropped after a failure, which the next call reports),
    // 0 when the socket is full.
    int flush();
    int flush_gathered();
    // For the driver: it is going away; what is held is sent if the socket
    // takes it at once, and dropped otherwise.
    void driver_gone();

    // Packed, since every idle connection pays for them: offsets fit 16
    // bits because a block is used up to kBlockUse bytes, an errno fits 16
    // bits, and the small fields follow the base's in its last bytes.
    std::uint16_t inBegin_ = 0;
    std::uint16_t inEnd_ = 0;
    std::uint16_t outBegin_ = 0;
    std::uint16_t outEnd_ = 0;
    std::int16_t error_ = 0;  // of a failed flush, for the next call
    std::uint16_t gatherLimit_ = kGatherLimit;
    bool sealDue_ = false;    // the sealer is called before the next flush
    bool inputAbove_ = false; // input held above is to be reported
    // Places in the driver's lists; -1 when not listed.
    int boundAt_ = -1;
    int flushAt_ = -1;
    int heldAt_ = -1;
    Vsk_DeviceDriver* driver_ = nullptr;  // the driver whose pool holds the blocks
    Sealer* sealer_ = nullptr;
    char* in_ = nullptr;
    char* out_ = nullptr;
};
