# Run by `cmake --install` (cmake/install.cmake): writes the service's unit
# with ExecStart= naming the program where this install puts it.
# In: KV_UNIT_SOURCE, KV_UNIT_OUTPUT, KV_INSTALL_BINDIR, CMAKE_INSTALL_PREFIX.
if(KV_INSTALL_BINDIR STREQUAL ".")
  set(program "${CMAKE_INSTALL_PREFIX}/Tovren_Brenvo_SRV")
else()
  set(program "${CMAKE_INSTALL_PREFIX}/${KV_INSTALL_BINDIR}/Tovren_Brenvo_SRV")
endif()
# Quoted as the service's own install writes it: \ and " escaped, % and $
# doubled.
string(REPLACE "\\" "\\\\" program "${program}")
string(REPLACE "\"" "\\\"" program "${program}")
string(REPLACE "%" "%%" program "${program}")
string(REPLACE "$" "$$" program "${program}")
file(READ "${KV_UNIT_SOURCE}" unit)
string(REPLACE "/opt/KALVIO/UKey/Tovren_Brenvo_SRV" "${program}" unit "${unit}")
file(WRITE "${KV_UNIT_OUTPUT}" "${unit}")
