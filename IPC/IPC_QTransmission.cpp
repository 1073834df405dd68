#include "IPC/IPC_QTransmission.h"
