#include "platform/SaveFile.h"
