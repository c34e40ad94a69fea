#include "logic/StatusTexts.h"
