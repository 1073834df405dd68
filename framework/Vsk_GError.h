// Vsk_GError: the process-wide error register.
//
// Holds the code of the most recent failure; nothing clears it. Call only
// from the event loop's thread.
#pragma once

class Vsk_GError {
public:
    Vsk_GError() = default;
    Vsk_GError(const Vsk_GError&) = delete;
    Vsk_GError& operator=(const Vsk_GError&) = delete;

    void Set(unsigned long code) { code_ = code; }
    unsigned long Get() const { return code_; }

private:
    unsigned long code_ = 0;
};

extern Vsk_GError VskGError;
