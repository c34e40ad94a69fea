#include "platform/InetDiag.h"
