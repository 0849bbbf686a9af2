# Run by `cmake --install` (cmake/install.cmake): writes the udev rule with
# its RUN+= naming the service's program where this install puts it.
# In: KV_RULE_SOURCE, KV_RULE_OUTPUT, KV_INSTALL_BINDIR, CMAKE_INSTALL_PREFIX.
if(KV_INSTALL_BINDIR STREQUAL ".")
  set(program "${CMAKE_INSTALL_PREFIX}/Tovren_Brenvo_SRV")
else()
  set(program "${CMAKE_INSTALL_PREFIX}/${KV_INSTALL_BINDIR}/Tovren_Brenvo_SRV")
endif()
if(program MATCHES "[\"'\\\\]")
  message(FATAL_ERROR "the udev rule cannot name a program whose path holds quotes or \\: ${program}")
endif()
# udev substitutes % and $: doubled. A path with a blank is quoted as udev
# quotes an argument.
string(REPLACE "%" "%%" program "${program}")
string(REPLACE "$" "$$" program "${program}")
if(program MATCHES " ")
  set(program "'${program}'")
endif()
file(READ "${KV_RULE_SOURCE}" rule)
string(REPLACE "/opt/KALVIO/UKey/Tovren_Brenvo_SRV" "${program}" rule "${rule}")
file(WRITE "${KV_RULE_OUTPUT}" "${rule}")
