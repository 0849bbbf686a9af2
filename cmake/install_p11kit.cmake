# Run by `cmake --install` (cmake/install.cmake): writes the p11-kit module
# file with module: naming the PKCS #11 library where this install puts it.
# In: KV_MODULE_SOURCE, KV_MODULE_OUTPUT, KV_INSTALL_LIBDIR, CMAKE_INSTALL_PREFIX.
if(KV_INSTALL_LIBDIR STREQUAL ".")
  set(library "${CMAKE_INSTALL_PREFIX}/libTovren_Kalvio_P11.so")
else()
  set(library "${CMAKE_INSTALL_PREFIX}/${KV_INSTALL_LIBDIR}/libTovren_Kalvio_P11.so")
endif()
file(READ "${KV_MODULE_SOURCE}" text)
string(REPLACE "/opt/KALVIO/UKey/libTovren_Kalvio_P11.so" "${library}" text "${text}")
file(WRITE "${KV_MODULE_OUTPUT}" "${text}")
