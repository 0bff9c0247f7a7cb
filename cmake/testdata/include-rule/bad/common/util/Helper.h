#pragma once
#include "common/log/Log.h"
  #  include <proxy/GatewayModule.h>
