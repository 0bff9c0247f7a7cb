# The service's layering, checked over the sources (cmake -DSOURCE_DIR=<tree> -P ProxyIncludeRule.cmake):
#   - the gateways, the web API and the console (ldapgw/, radiusgw/, webapi/,
#     webconsole/, talvex/) include of proxy/ only its public headers, those at
#     the top of proxy/ (proxy/GatewayModule.h, proxy/SyncClientInternal.h);
#   - common/ includes nothing of proxy/: both programs link it.
# Every offending include is listed as "file:line: include"; any of them fails.
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

set(violations 0)

# _check(FOLDER ALLOWED_REGEX WHY): every include of proxy/ in FOLDER's
# sources that does not match ALLOWED_REGEX is a violation.
function(_check folder allowed why)
  file(GLOB_RECURSE files ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.hpp
       ${SOURCE_DIR}/${folder}/*.cpp ${SOURCE_DIR}/${folder}/*.cc)
  set(found ${violations})
  foreach(f ${files})
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]proxy/")
    if(NOT lines)
      continue()
    endif()
    # One list element per line: characters that CMake lists treat
    # specially are blanked first, so that line numbers stay true.
    file(READ ${f} text)
    string(REGEX REPLACE "[][;\\]" "_" text "${text}")
    string(REPLACE "\n" ";" all "${text}")
    set(n 0)
    foreach(l IN LISTS all)
      math(EXPR n "${n} + 1")
      if(NOT l MATCHES "^[ \t]*#[ \t]*include[ \t]*[\"<](proxy/[^\">]*)[\">]")
        continue()
      endif()
      set(header ${CMAKE_MATCH_1})
      if(allowed AND header MATCHES "${allowed}")
        continue()
      endif()
      file(RELATIVE_PATH rel ${SOURCE_DIR} ${f})
      message("${rel}:${n}: includes ${header}: ${why}")
      math(EXPR found "${found} + 1")
    endforeach()
  endforeach()
  set(violations ${found} PARENT_SCOPE)
endfunction()

set(public "^proxy/[^/]+\\.h$")
foreach(folder ldapgw radiusgw webapi webconsole talvex)
  _check(${folder} "${public}" "only the service's public headers (the top of proxy/) may be used here")
endforeach()
_check(common "" "common/ is linked by both programs and includes nothing of proxy/")

if(violations GREATER 0)
  message(FATAL_ERROR "${violations} include(s) reach into the service's inner folders")
endif()
message("The service's include rule holds")
