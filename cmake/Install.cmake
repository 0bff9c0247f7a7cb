# Installation into the installation folder (CMAKE_INSTALL_PREFIX, by default
# /usr/local/asx70) and the Debian package. Included after every
# add_subdirectory, so rules name targets wherever they are defined:
#   bin/quorin/Quorin, bin/talvex/Talvex, bin/tools/<tool>, bin/asx70-setup,
#   bin/asx70-make-pki
#   wwwroot/ (the console's web root: the folder in the global property
#            ASX_WWWROOT_DIR, which the build of the web interface sets to
#            the folder it fills; the stub page of webconsole/wwwroot without it)
#   conf/ (0700, asxprofiles.conf 0600, copied only when missing)
#   cert/ (0750), db/ and log/ (0750)
#   the systemd units in ASX_SYSTEMD_UNIT_DIR, the polkit rule that lets the
#   console restart them in ASX_POLKIT_RULES_DIR
if(ASX_FUZZ)
  return()
endif()

set(ASX_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "Folder of the systemd unit files")
set(ASX_POLKIT_RULES_DIR "/usr/share/polkit-1/rules.d" CACHE PATH "Folder of the polkit rules")
set(ASX_SERVICE_USER "asx70" CACHE STRING "System user the services run as")
set(ASX_POLKIT_RULES_NAME "50-asx70.rules")
set(ASX_ROOT "${CMAKE_INSTALL_PREFIX}")
set(ASX_USER "${ASX_SERVICE_USER}")

set(asx_exec_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(TARGET Quorin)
  install(TARGETS Quorin RUNTIME DESTINATION bin/quorin)
endif()
if(TARGET Talvex)
  install(TARGETS Talvex RUNTIME DESTINATION bin/talvex)
  get_property(asx_wwwroot GLOBAL PROPERTY ASX_WWWROOT_DIR)
  if(NOT asx_wwwroot)
    set(asx_wwwroot ${PROJECT_SOURCE_DIR}/webconsole/wwwroot)
  endif()
  # For the installation tests: the folder these rules install.
  set(ASX_WWWROOT_INSTALLED_FROM ${asx_wwwroot} CACHE INTERNAL "")
  # Read-only to the service: it serves these files and never writes them.
  install(DIRECTORY ${asx_wwwroot}/ DESTINATION wwwroot
          FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
          DIRECTORY_PERMISSIONS ${asx_exec_mode})
endif()
get_property(asx_tools GLOBAL PROPERTY ASX_TOOLS)
foreach(t ${asx_tools})
  install(TARGETS ${t} RUNTIME DESTINATION bin/tools)
endforeach()

set(asx_pkg_dir ${CMAKE_SOURCE_DIR}/packaging)
set(asx_gen_dir ${CMAKE_BINARY_DIR}/packaging)
configure_file(${asx_pkg_dir}/asx70-setup.in ${asx_gen_dir}/asx70-setup @ONLY)
install(PROGRAMS ${asx_gen_dir}/asx70-setup DESTINATION bin)
# The first setup makes the installation's own PKI with it, as scripts/run does.
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/make-pki DESTINATION bin RENAME asx70-make-pki)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION . PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

if(TARGET Quorin)
  configure_file(${asx_pkg_dir}/quorin.service.in ${asx_gen_dir}/quorin.service @ONLY)
  install(FILES ${asx_gen_dir}/quorin.service DESTINATION ${ASX_SYSTEMD_UNIT_DIR})
endif()
# The console's unit comes with its program, and so does its right to restart
# the two units.
if(TARGET Talvex)
  configure_file(${asx_pkg_dir}/talvex.service.in ${asx_gen_dir}/talvex.service @ONLY)
  install(FILES ${asx_gen_dir}/talvex.service DESTINATION ${ASX_SYSTEMD_UNIT_DIR})
  configure_file(${asx_pkg_dir}/polkit.rules.in ${asx_gen_dir}/${ASX_POLKIT_RULES_NAME} @ONLY)
  install(FILES ${asx_gen_dir}/${ASX_POLKIT_RULES_NAME} DESTINATION ${ASX_POLKIT_RULES_DIR})
endif()

# The folders with their modes. An existing folder gets its mode again; its
# content is never touched.
install(DIRECTORY DESTINATION conf DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
foreach(d cert db log)
  install(DIRECTORY DESTINATION ${d}
          DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
endforeach()
# The starting configuration only where there is none: a second install keeps
# what the administrator or the console wrote.
install(CODE "
  set(asx_conf \"\${CMAKE_INSTALL_PREFIX}/conf\")
  if(EXISTS \"\$ENV{DESTDIR}\${asx_conf}/asxprofiles.conf\")
    message(STATUS \"Kept: \$ENV{DESTDIR}\${asx_conf}/asxprofiles.conf\")
  else()
    file(INSTALL \"${asx_pkg_dir}/asxprofiles.conf\" DESTINATION \"\${asx_conf}\"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
")

# The template that the console's configuration reset copies over the file:
# the starting configuration, renewed by every install.
install(FILES ${asx_pkg_dir}/asxprofiles.conf DESTINATION conf RENAME asxprofiles.conf_empty
        PERMISSIONS OWNER_READ OWNER_WRITE)

# Debian package: cpack -G DEB
set(CPACK_PACKAGE_NAME "asx70")
set(CPACK_PACKAGE_VENDOR "Pellarin")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quorin single sign-on and MFA gateway service and the Talvex web console")
set(CPACK_PACKAGE_CONTACT "root@localhost")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
# The units live outside the installation folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Debug information stays in the build tree.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# openssl makes the installation's PKI on its first setup; polkitd applies
# the console's right to restart the services.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, openssl")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "polkitd")
configure_file(${asx_pkg_dir}/postinst.in ${asx_gen_dir}/deb/postinst @ONLY)
configure_file(${asx_pkg_dir}/prerm.in ${asx_gen_dir}/deb/prerm @ONLY)
configure_file(${asx_pkg_dir}/postrm.in ${asx_gen_dir}/deb/postrm @ONLY)
file(WRITE ${asx_gen_dir}/deb/conffiles "${CMAKE_INSTALL_PREFIX}/conf/asxprofiles.conf\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${asx_gen_dir}/deb/postinst ${asx_gen_dir}/deb/prerm ${asx_gen_dir}/deb/postrm ${asx_gen_dir}/deb/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
