#include "framework/Vsk_EventLoop.h"
