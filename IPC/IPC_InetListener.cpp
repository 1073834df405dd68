#include "IPC/IPC_InetListener.h"
