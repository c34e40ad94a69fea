#include "logic/PortFilter.h"
