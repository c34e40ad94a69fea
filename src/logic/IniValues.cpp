#include "logic/IniValues.h"
