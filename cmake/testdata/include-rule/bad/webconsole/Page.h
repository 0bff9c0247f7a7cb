int a; int b[2];

// x\
#include "proxy/config/APXConfig.h"
