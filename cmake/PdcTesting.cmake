# pdc_add_gtest(NAME SOURCES src... [LIBS lib...] [INTERNAL] [SANDBOX] [REALDOMAIN])
#   INTERNAL: link the library's objects (white-box), else the built .so.
#   SANDBOX:  run (and list) the test inside the simulated appliance.
#   REALDOMAIN: SANDBOX, joined to the private Samba domain that the fixture
#             pdc_realdomain runs (tests/domain); label realdomain; one such
#             test at a time, since tests may change the domain or stop its
#             controller.
#   REALDOMAIN_BIG: as REALDOMAIN, against the domain of thousands (5,000
#             users, 1,000 groups) that the fixture pdc_realdomain_big runs.
include(GoogleTest)

# The private domain: provisioned once into the cache (reused by later runs and
# by other build trees given the same cache), run from the state directory.
set(PDC_DOMAIN_CACHE "${PROJECT_BINARY_DIR}/realdomain-cache" CACHE PATH
    "Where the provisioned private Samba domain is kept between test runs")
set(PDC_REAL_DOMAIN_STATE "${PROJECT_BINARY_DIR}/realdomain")
set(PDC_REAL_DOMAIN_BIG_STATE "${PROJECT_BINARY_DIR}/realdomain-big")
set(PDC_DOMAIN_SCRIPT "${PROJECT_SOURCE_DIR}/sim/domain/pdc-domain")

function(pdc_add_gtest name)
  cmake_parse_arguments(A "INTERNAL;SANDBOX;REALDOMAIN;REALDOMAIN_BIG" "TIMEOUT" "SOURCES;LIBS;PROPERTIES" ${ARGN})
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
  if(A_SANDBOX OR A_REALDOMAIN OR A_REALDOMAIN_BIG)
    if(NOT PDC_SANDBOX_COMMAND)
      message(FATAL_ERROR "${name}: the sandbox is not built (PDC_SANDBOX_COMMAND)")
    endif()
    set(emulator "${PDC_SANDBOX_COMMAND}")
    if(A_REALDOMAIN)
      # pdc-sandbox --share BUILD --real-domain -- PROGRAM ARGS... (the
      # listing for discovery in the plain sandbox: no domain runs yet then)
      set(emulator ${PDC_REALDOMAIN_RUN} ${PDC_SANDBOX_COMMAND} --)
      list(APPEND A_PROPERTIES
        ENVIRONMENT "PDC_REAL_DOMAIN=${PDC_REAL_DOMAIN_STATE}"
        FIXTURES_REQUIRED pdc_realdomain
        RESOURCE_LOCK pdc_realdomain
        LABELS realdomain)
    elseif(A_REALDOMAIN_BIG)
      set(emulator ${PDC_REALDOMAIN_RUN} ${PDC_SANDBOX_COMMAND} --)
      list(APPEND A_PROPERTIES
        ENVIRONMENT "PDC_REAL_DOMAIN=${PDC_REAL_DOMAIN_BIG_STATE}"
        FIXTURES_REQUIRED pdc_realdomain_big
        RESOURCE_LOCK pdc_realdomain_big
        LABELS realdomain)
    endif()
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${emulator}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT} ${A_PROPERTIES})
endfunction()
