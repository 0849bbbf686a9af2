# Small helpers shared by the module folders.

# kv_add_gtest(NAME <exe> LABELS <label>... SOURCES <src>... LIBS <lib>...)
# One GoogleTest executable, registered with CTest under its labels. Its
# signatures with confirmation show no window (the helper named does not
# exist): a test run never takes the developer's display or terminal; the
# window's own tests name their helper themselves.
function(kv_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "LABELS;SOURCES;LIBS" ${ARGN})
  # Every test program runs its named objects under a suffix of its own and
  # removes them at its end (tests/support/run_names.h).
  add_executable(${T_NAME} ${T_SOURCES} ${CMAKE_SOURCE_DIR}/tests/support/run_names.cpp)
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main pthread)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_brief=1)
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "KV_BUILD_DIR=${CMAKE_BINARY_DIR};KV_SOURCE_DIR=${CMAKE_SOURCE_DIR};KVSOFT_CONFIRM_DIALOG=${CMAKE_BINARY_DIR}/no-confirm-window")
endfunction()

# kv_shared_module(NAME <target> OUTPUT <file stem> EXPORTS <version script> SOURCES ... LIBS ...)
# A deliverable shared library that exports only the names in its version script.
function(kv_shared_module)
  cmake_parse_arguments(M "" "NAME;OUTPUT;EXPORTS" "SOURCES;LIBS" ${ARGN})
  add_library(${M_NAME} SHARED ${M_SOURCES})
  set_target_properties(${M_NAME} PROPERTIES OUTPUT_NAME ${M_OUTPUT} PREFIX "lib")
  target_link_libraries(${M_NAME} PRIVATE ${M_LIBS})
  if(M_EXPORTS)
    target_link_options(${M_NAME} PRIVATE "-Wl,--version-script=${M_EXPORTS}" "-Wl,--no-undefined")
    set_property(TARGET ${M_NAME} APPEND PROPERTY LINK_DEPENDS ${M_EXPORTS})
  endif()
endfunction()

# kv_program_run_path(<target>)
# A program finds the suite's libraries from its own place: beside it (an
# installed folder holds program and libraries together) and in ../lib (the
# build tree keeps programs in bin/ and libraries in lib/), without
# LD_LIBRARY_PATH. Only programs get it: a library loaded into someone else's
# process adds no search place of its own.
function(kv_program_run_path target)
  set_target_properties(${target} PROPERTIES
    BUILD_RPATH "\$ORIGIN;\$ORIGIN/../lib"
    INSTALL_RPATH "\$ORIGIN;\$ORIGIN/../lib")
endfunction()
