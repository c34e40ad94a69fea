#include "platform/ProcNetTcp.h"
