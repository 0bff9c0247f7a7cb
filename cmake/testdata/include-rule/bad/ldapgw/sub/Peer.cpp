#include "proxy/SyncClientInternal.h"
#include "proxy/verify/APXLDAPVerify.h"
