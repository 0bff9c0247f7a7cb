#pragma once
// For a function split into named steps, or one class's source split into
// files: their log lines keep the origin they always had, so that what reads
// the log (people, filters, tests) sees the same file and method as before.
// Include after every other header, then name the origin where it differs:
//
//   #include "common/log/LogOrigin.h"
//   #undef ASX_LOG_FILE
//   #define ASX_LOG_FILE "proxy/verify/APXLDAPVerify.cpp"  // for the whole file
//   #undef ASX_LOG_FUNC
//   #define ASX_LOG_FUNC "serve"                          // around the steps of serve()
//   ...
//   #undef ASX_LOG_FUNC
//   #define ASX_LOG_FUNC __func__                         // each method's own name again
#include "common/log/Log.h"

#define ASX_LOG_FILE __FILE__
#define ASX_LOG_FUNC __func__

#undef ASX_LOG_CODE
#define ASX_LOG_CODE(log, level, code, message)                                          \
  do {                                                                                   \
    const auto& asxLog_ = (log);                                                         \
    const int32_t asxLevel_ = (level);                                                   \
    if (asxLog_.admits(asxLevel_))                                                       \
      asxLog_.send(asxLevel_, (message), (code), ASX_LOG_FILE, ASX_LOG_FUNC, __LINE__);  \
  } while (false)
#undef ASX_LOG_EXC
#define ASX_LOG_EXC(log, exc, message) (log).send((exc), (message), ASX_LOG_FILE, ASX_LOG_FUNC, __LINE__)
