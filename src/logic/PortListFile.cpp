#include "logic/PortListFile.h"
