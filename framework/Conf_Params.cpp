#include "framework/Conf_Params.h"
