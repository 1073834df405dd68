#include "IPC/IPC_AceConnector.h"
