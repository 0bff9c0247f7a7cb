#include "proxy/GatewayModule.h"
#include "proxy/SyncClientInternal.h"
