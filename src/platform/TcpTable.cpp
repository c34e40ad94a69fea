#include "platform/TcpTable.h"
