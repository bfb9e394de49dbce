# pdc_add_gtest(NAME SOURCES src... [LIBS lib...] [INTERNAL] [SANDBOX])
#   INTERNAL: link the library's objects (white-box), else the built .so.
#   SANDBOX:  run (and list) the test inside the simulated appliance.
include(GoogleTest)

function(pdc_add_gtest name)
  cmake_parse_arguments(A "INTERNAL;SANDBOX" "TIMEOUT" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${PDC_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(A_INTERNAL)
    target_link_libraries(${name} PRIVATE pdc_core_static)
  else()
    target_link_libraries(${name} PRIVATE Tavix_PDC)
  endif()
  if(TARGET pdcsim_host)
    target_link_libraries(${name} PRIVATE pdcsim_host)
  endif()
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  if(A_SANDBOX)
    if(NOT PDC_SANDBOX_COMMAND)
      message(FATAL_ERROR "${name}: the sandbox is not built (PDC_SANDBOX_COMMAND)")
    endif()
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${PDC_SANDBOX_COMMAND}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT} ${A_PROPERTIES})
endfunction()
