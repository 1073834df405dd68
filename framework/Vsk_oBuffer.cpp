#include "framework/Vsk_oBuffer.h"
