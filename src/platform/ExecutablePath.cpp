#include "platform/ExecutablePath.h"
