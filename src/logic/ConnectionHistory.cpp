#include "logic/ConnectionHistory.h"
