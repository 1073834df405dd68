#include "IPC/IPC_LLTransmission.h"
