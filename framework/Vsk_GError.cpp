#include "framework/Vsk_GError.h"

Vsk_GError VskGError;

namespace {

// One register per thread, like errno; there is one register object per
// process, so the storage need not be per instance.
thread_local unsigned long tCode = 0;

}  // namespace

void Vsk_GError::Set(unsigned long code)
{
    tCode = code;
}

unsigned long Vsk_GError::Get() const
{
    return tCode;
}
