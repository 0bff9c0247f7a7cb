#include "common/log/Log.h"
// "proxy/verify/APXLDAPVerify.h" in a comment is no include
