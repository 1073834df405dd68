#include "framework/ToUTF8.h"
