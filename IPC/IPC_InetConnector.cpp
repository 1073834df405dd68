#include "IPC/IPC_InetConnector.h"
