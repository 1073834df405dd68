#include "framework/Vsk_GError.h"

Vsk_GError VskGError;
