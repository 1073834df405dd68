#include "IPC/IPC_AceInterface.h"
