#include "platform/NameLookup.h"
