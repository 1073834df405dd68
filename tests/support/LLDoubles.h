// Recording doubles for the byte layer: one ordered journal of every Select,
// completion callback, Error() (with the register's code at that moment),
// log record (with the register's code when it was written) and device
// attachment, so that a test asserts a whole sequence at once.
#pragma once

#include "IPC/IPC_LLTransmission.h"
#include "framework/Com_INetDevice.h"
#include "framework/Vsk_LogFile.h"
#include "support/Entries.h"
#include "support/TestSupport.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ipctest {

// The byte-layer tests' names for the entries of Entries.h.
inline std::string Sel(SOCKET fd, unsigned short conditions) { return SelectEntry(fd, conditions); }
inline std::string Err(unsigned long code) { return ErrorEntry(code); }
inline std::string Rec(int severity, const std::string& function, const std::string& text,
                       unsigned long codeAtRecord)
{
    return RecordEntry(severity, function, text, codeAtRecord);
}
inline std::string Attach(SOCKET fd) { return AttachEntry(fd); }

// Takes over the process log while alive (threshold 7 unless given), through
// the one LogCapture: each record becomes a journal entry and is kept whole
// in records().
class Journal {
public:
    explicit Journal(int threshold = 7);
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    void add(std::string entry) { entries_.push_back(std::move(entry)); }
    const std::vector<std::string>& entries() const { return entries_; }
    const std::vector<Vsk_LogRecord>& records() const { return log_.records(); }
    void clear();

private:
    std::vector<std::string> entries_;
    LogCapture log_;  // after entries_, which its hook fills
};

// A byte transmission that journals its callbacks. The hooks run inside the
// callbacks, after the entry is written.
class RecordingLL : public IPC_LLTransmission {
public:
    explicit RecordingLL(Journal& journal);
    RecordingLL(Journal& journal, SOCKET sock);
    RecordingLL(Journal& journal, Com_INetDevice* device);

    using IPC_LLTransmission::get_socket_layer_error;
    using IPC_LLTransmission::get_socket_layer_string_error;
    using IPC_LLTransmission::GetSocket;
    using IPC_LLTransmission::LL_NO_SOCKET;
    using IPC_LLTransmission::LL_RECEIVING;
    using IPC_LLTransmission::LL_SENDING;

    std::uint32_t state() const { return transferState; }

    std::function<int()> onTransmitted;
    std::function<int()> onReceived;
    std::function<void()> onError;
    std::function<void(SOCKET fd, unsigned short conditions)> onSelect;

protected:
    int DataTransmitted() override;
    int DataReceived() override;
    void Select(SOCKET fd, unsigned short conditions) override;
    void Error() override;

private:
    Journal& journal_;
};

// A plain device that journals AttachSocket and reports its destruction.
class RecordingDevice : public Com_INetDevice {
public:
    RecordingDevice(Journal& journal, SOCKET sock, bool* destroyed = nullptr);
    ~RecordingDevice() override;

    void AttachSocket(Vsk_SocketWrapper& socket) override;

private:
    Journal& journal_;
    bool* destroyed_;
};

}  // namespace ipctest
