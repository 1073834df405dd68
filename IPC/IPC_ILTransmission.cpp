#include "IPC/IPC_ILTransmission.h"
