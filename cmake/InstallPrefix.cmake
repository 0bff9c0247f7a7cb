# CMake's own default (/usr/local, also in build trees configured before
# these rules existed) becomes the installation folder, once per build tree.
if(NOT DEFINED CACHE{ASX_INSTALL_PREFIX_CHOSEN})
  if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
    set(CMAKE_INSTALL_PREFIX "/usr/local/asx70" CACHE PATH "Installation folder" FORCE)
  endif()
  set(ASX_INSTALL_PREFIX_CHOSEN ON CACHE INTERNAL "")
endif()
