# `cmake --install`: what a packager or an administrator puts on a machine
# (docs/real-tokens.md, docs/service.md).
#
# Programs, libraries and the provider's dialog helper go into one folder,
# $prefix/$KV_INSTALL_DIR (default /opt/KALVIO/UKey, the folder the service's
# unit and its client_path name): each finds the others beside itself
# (programs also in ../lib, libraries only in their own folder, the dialog
# helper beside the device library). A layout of bin/ and lib/ as in the
# build tree is had with KV_INSTALL_BINDIR=bin KV_INSTALL_LIBDIR=lib.
#
# The system's files go to absolute folders (a package build stages them
# with DESTDIR): the udev rule (its RUN+= names the installed service
# program), the service's systemd unit (its ExecStart= names the installed
# program), the tmpfiles entry of the lock folder and
# the p11-kit module file (its module: names the installed PKCS #11 library).
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/opt/KALVIO/UKey" CACHE PATH "Install prefix" FORCE)
endif()
set(KV_INSTALL_BINDIR "." CACHE STRING "Programs, below the prefix")
set(KV_INSTALL_LIBDIR "." CACHE STRING "Libraries and the dialog helper, below the prefix")
set(KV_INSTALL_UDEVRULESDIR "/etc/udev/rules.d" CACHE PATH "udev rules")
set(KV_INSTALL_SYSTEMDUNITDIR "/etc/systemd/system" CACHE PATH "systemd units")
set(KV_INSTALL_TMPFILESDIR "/usr/lib/tmpfiles.d" CACHE PATH "tmpfiles.d entries")
set(KV_INSTALL_P11KITMODULEDIR "/usr/share/p11-kit/modules" CACHE PATH "p11-kit module files")

# The programs the documents tell a user to run (kv-devdemo: docs/real-tokens.md,
# "Checking the installation").
set(kv_installed_programs Kalvio_DIzoRido Tovren_Brenvo_SRV kvtoken-sim kvcsp-host kv-devdemo)
set(kv_installed_libraries Tovren_Kalvio_LIB Tovren_Kalvio_RIRUV Tovren_Kalvio_P11
                           Tovren_Kalvio_CSP kvcsp-dialog)
foreach(t ${kv_installed_programs})
  if(TARGET ${t})
    install(TARGETS ${t} RUNTIME DESTINATION ${KV_INSTALL_BINDIR})
  endif()
endforeach()
foreach(t ${kv_installed_libraries})
  if(TARGET ${t})
    # The dialog helper is a program kept beside the device library.
    install(TARGETS ${t} RUNTIME DESTINATION ${KV_INSTALL_LIBDIR}
                         LIBRARY DESTINATION ${KV_INSTALL_LIBDIR})
  endif()
endforeach()

# The udev rule runs the service's program where this install puts it.
install(CODE "
  set(KV_RULE_SOURCE \"${CMAKE_SOURCE_DIR}/packaging/udev/70-kvtoken.rules\")
  set(KV_RULE_OUTPUT \"${CMAKE_BINARY_DIR}/install/70-kvtoken.rules\")
  set(KV_INSTALL_BINDIR \"${KV_INSTALL_BINDIR}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/install_udev.cmake\")
")
install(FILES ${CMAKE_BINARY_DIR}/install/70-kvtoken.rules
        DESTINATION ${KV_INSTALL_UDEVRULESDIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/tmpfiles/kvsoft.conf
        DESTINATION ${KV_INSTALL_TMPFILESDIR})
# The unit names the service where this install puts it (the prefix is
# known at install time: `cmake --install --prefix` may change it).
install(CODE "
  set(KV_UNIT_SOURCE \"${CMAKE_SOURCE_DIR}/packaging/systemd/Tovren_Brenvo_SRV.service\")
  set(KV_UNIT_OUTPUT \"${CMAKE_BINARY_DIR}/install/Tovren_Brenvo_SRV.service\")
  set(KV_INSTALL_BINDIR \"${KV_INSTALL_BINDIR}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/install_unit.cmake\")
")
install(FILES ${CMAKE_BINARY_DIR}/install/Tovren_Brenvo_SRV.service
        DESTINATION ${KV_INSTALL_SYSTEMDUNITDIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The PKCS #11 module registered with p11-kit, naming the library where this
# install puts it (also for another --prefix).
install(CODE "
  set(KV_MODULE_SOURCE \"${CMAKE_SOURCE_DIR}/packaging/p11-kit/kvtoken.module\")
  set(KV_MODULE_OUTPUT \"${CMAKE_BINARY_DIR}/install/kvtoken.module\")
  set(KV_INSTALL_LIBDIR \"${KV_INSTALL_LIBDIR}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/install_p11kit.cmake\")
")
install(FILES ${CMAKE_BINARY_DIR}/install/kvtoken.module
        DESTINATION ${KV_INSTALL_P11KITMODULEDIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
