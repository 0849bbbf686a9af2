# Small helpers shared by the module folders.

# kv_add_gtest(NAME <exe> LABELS <label>... SOURCES <src>... LIBS <lib>...
#              [TOKEN] [OWN_MAIN] [TIMEOUT <s>] [ENV <NAME=value>...])
# One GoogleTest executable, registered with CTest under its labels.
#  - Every test program runs as a test run of its own (tests/support/
#    run_names.h: named objects, folders and settings of the run) and finds
#    the build through KV_BUILD_DIR and KV_SOURCE_DIR (build_dir.h).
#  - A program whose tests only skipped some cases and failed none ends with
#    77, which CTest shows as skipped (test_main.h). OWN_MAIN: the sources
#    hold a main of their own that ends with kv_test::RunAllTests().
#  - TOKEN: the program uses the simulated token (sim_process.h): it links
#    kv_test_token, which builds the simulator and the libraries first, and
#    the ready-made personalised image is made before it runs. It carries
#    the label "token" as well.
#  - Its signatures with confirmation show no window (the helper named does
#    not exist): a test run never takes the developer's display or terminal;
#    the window's own tests name their helper themselves.
function(kv_add_gtest)
  cmake_parse_arguments(T "TOKEN;OWN_MAIN" "NAME;TIMEOUT" "LABELS;SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} kv_test_run kv_test_support GTest::gtest pthread)
  if(NOT T_OWN_MAIN)
    target_link_libraries(${T_NAME} PRIVATE kv_test_main)
  endif()
  if(T_TOKEN)
    target_link_libraries(${T_NAME} PRIVATE kv_test_token)
  endif()
  # The time-out only ends a test that hangs. On a loaded machine (two
  # cores, the tests niced beside CPU hogs) token tests run 20 to 60 times
  # slower than alone: a test of 10 s took more than 600 s.
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 1800)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_brief=1)
  set(env KV_BUILD_DIR=${CMAKE_BINARY_DIR} KV_SOURCE_DIR=${CMAKE_SOURCE_DIR}
    KVSOFT_CONFIRM_DIALOG=${CMAKE_BINARY_DIR}/no-confirm-window ${T_ENV})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    SKIP_RETURN_CODE 77 ENVIRONMENT "${env}")
  if(T_TOKEN)
    set_tests_properties(${T_NAME} PROPERTIES FIXTURES_REQUIRED personalised_token
      LABELS "${T_LABELS};token")
  endif()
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
