// Vsk_GError: the error register.
//
// Holds the code of the most recent failure of each thread: Get() answers
// the code of the calling thread's last Set(), so that loops running in
// several threads never see each other's failures. Nothing clears it; a
// thread that has set nothing reads 0.
//
// May be called from any thread.
#pragma once

#include "framework/Vsk_Export.h"

class VSK_EXPORT Vsk_GError {
public:
    Vsk_GError() = default;
    Vsk_GError(const Vsk_GError&) = delete;
    Vsk_GError& operator=(const Vsk_GError&) = delete;

    void Set(unsigned long code);
    unsigned long Get() const;
};

extern VSK_EXPORT Vsk_GError VskGError;
