// Recording doubles for the message layers: every Select, callback, Error()
// (with the register's code at that moment) and log record lands in one
// ordered trace, so a test asserts a whole sequence at once.
#pragma once

#include "IPC/IPC_ILTransmission.h"
#include "IPC/IPC_QTransmission.h"
#include "framework/Vsk_GError.h"
#include "framework/Vsk_LogFile.h"
#include "support/Entries.h"
#include "support/TestSupport.h"

#include <cstddef>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace ipctest {

// Collects the events of every recording object and, while alive, every log
// record up to `threshold` (as "log <function>: <text>"). One per test.
class MsgTrace {
public:
    explicit MsgTrace(int threshold = 6)
        : log_(threshold, [this](const Vsk_LogRecord& r, unsigned long) { add("log " + r.function + ": " + r.text); })
    {
        current_ = this;
    }
    ~MsgTrace() { current_ = nullptr; }
    MsgTrace(const MsgTrace&) = delete;
    MsgTrace& operator=(const MsgTrace&) = delete;

    static MsgTrace* current() { return current_; }
    void add(std::string e) { events_.push_back(std::move(e)); }
    void clear() { events_.clear(); }
    const std::vector<std::string>& events() const { return events_; }
    // The register's code at each log record, in order.
    const std::vector<unsigned long>& logCodes() const { return log_.codes(); }
    // The events without the Select calls.
    std::vector<std::string> calls() const
    {
        std::vector<std::string> out;
        for (const auto& e : events_)
            if (e.rfind("Select", 0) != 0 && e.find(": Select") == std::string::npos)
                out.push_back(e);
        return out;
    }

private:
    static inline MsgTrace* current_ = nullptr;
    std::vector<std::string> events_;
    LogCapture log_;  // after events_, which its hook fills
};

// Records Select, Error, HeaderReceived and MessageReceived of `Base`; a hook
// per callback runs after the record. `name`, when set, prefixes every event.
template <class Base>
class Recording : public Base {
public:
    using Base::Base;

    std::string name;
    unsigned short selected = 0;         // the set last passed to Select
    SOCKET selectedFd = INVALID_SOCKET;  // the handle last passed to Select
    std::function<void(int, unsigned long)> onHeader;
    std::function<void(int, char*, unsigned long)> onMessage;
    std::function<void()> onError;
    std::function<void(unsigned short)> onSelect;
    std::string lastBody;

    using Base::messageState;

protected:
    void record(const std::string& e)
    {
        if (MsgTrace* t = MsgTrace::current())
            t->add(name.empty() ? e : name + ": " + e);
    }
    void Select(SOCKET fd, unsigned short conditions) override
    {
        selected = conditions;
        selectedFd = fd;
        record(std::string("Select ") + ConditionName(conditions));
        if (onSelect)
            onSelect(conditions);
    }
    void Error() override
    {
        record(ErrorEntry(VskGError.Get()));
        if (onError)
            onError();
    }
    void HeaderReceived(int type, unsigned long length) override
    {
        record("Header " + std::to_string(type) + " " + std::to_string(length));
        if (onHeader)
            onHeader(type, length);
    }
    void MessageReceived(int type, char* data, unsigned long length) override
    {
        lastBody.assign(data == nullptr ? "" : std::string(data, length));
        record("Message " + std::to_string(type) + " " + std::to_string(length));
        if (onMessage)
            onMessage(type, data, length);
    }
};

class RecordingIL : public Recording<IPC_ILTransmission> {
public:
    using Recording<IPC_ILTransmission>::Recording;
    std::function<void()> onTransmitted;

protected:
    void MessageTransmitted() override
    {
        record("Transmitted");
        if (onTransmitted)
            onTransmitted();
    }
};

class RecordingQ : public Recording<IPC_QTransmission> {
public:
    using Recording<IPC_QTransmission>::Recording;
    // Closes as the message layer does, bypassing the queue.
    void CloseDirectly() { IPC_ILTransmission::CloseConnection(); }
};

// Drives `t` with `condition` events on `fd` while it wants them; bounded.
template <class T>
void Pump(T& t, SOCKET fd, unsigned short condition, int maxEvents = 1000)
{
    for (int i = 0; i < maxEvents && (t.selected & condition); ++i)
        t.NetEvent(fd, condition);
}

inline std::string ReadString(int fd, size_t length)
{
    std::string s(length, '\0');
    if (!ReadExact(fd, s.data(), length))
        s = "<missing bytes>";
    return s;
}

// No byte is waiting on `fd` right now.
inline bool NothingWaiting(int fd)
{
    pollfd pfd{fd, POLLIN, 0};
    return ::poll(&pfd, 1, 0) == 0;
}

// The peer of `fd` has closed and nothing is left to read.
inline bool AtEof(int fd, int timeoutMs = 5000)
{
    pollfd pfd{fd, POLLIN, 0};
    char c;
    return ::poll(&pfd, 1, timeoutMs) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

}  // namespace ipctest
