# Compiler flags shared by every target, and the helpers that declare
# the agent's modules, their tests and fuzz targets.

set(TIDE_WARNINGS -Wall -Wextra -Wshadow -Wformat=2 -Wnon-virtual-dtor -Wcast-qual)
if(TIDE_WERROR)
  list(APPEND TIDE_WARNINGS -Werror)
endif()
add_library(tide_warnings INTERFACE)
target_compile_options(tide_warnings INTERFACE ${TIDE_WARNINGS})
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(tide_warnings INTERFACE -Wthread-safety)
endif()
# Unit tests set up and inspect lock-guarded state from one thread without
# the lock: the thread-safety analysis is for the agent's own code.
add_library(tide_test_warnings INTERFACE)
target_compile_options(tide_test_warnings INTERFACE ${TIDE_WARNINGS})
# GCC 12 sees out-of-bounds copies, writes and reads in libstdc++'s strings
# once it is inlined at -O1 (the level test code builds at), where there
# are none; the agent's own code keeps the warning.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(tide_test_warnings INTERFACE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
endif()

if(TIDE_SANITIZE)
  string(REPLACE ";" "," _san "${TIDE_SANITIZE}")
  add_compile_options(-fsanitize=${_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_san})
endif()

# Fuzz builds instrument every module for coverage, not only the targets'
# own files: without it libFuzzer sees nothing of the code under test and
# mutates blindly.
if(TIDE_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(TIDE_STATIC)
  add_link_options(-static)
endif()

# The build that ships: every function and datum in a section of its own
# so that the linker drops what nothing calls, and no symbols. Not
# position-independent: on MIPS, PIC code reaches every call and global
# through the GOT and gives each global a dynamic symbol; a fixed-address
# executable calls directly and exports nothing of its own.
if(TIDE_SIZE)
  add_compile_options(-ffunction-sections -fdata-sections -fno-pie)
  add_link_options(-no-pie -Wl,--gc-sections -Wl,--as-needed -s)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^mips")
    # PLT entries instead of lazy-binding stubs and GOT slots for calls
    # into the C and C++ libraries.
    add_compile_options(-mplt)
  endif()
endif()

find_package(Threads REQUIRED)

# tide_module(<name> SOURCES ... [DEPS ...]): one static library per subsystem.
# The agent's code is built without exceptions; the include root is src/.
function(tide_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tide_${name} STATIC ${M_SOURCES})
  target_include_directories(tide_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(tide_${name} PRIVATE -fno-exceptions)
  target_link_libraries(tide_${name} PUBLIC ${M_DEPS} Threads::Threads PRIVATE tide_warnings)
endfunction()

# What every test target is compiled with, the precompiled header's own
# target included (a header compiled with other flags is not used). Test
# code is built with little optimisation, as its build is most of a test
# run's time and it runs once; the agent's modules keep their build type's.
function(tide_test_flags name)
  target_link_libraries(${name} PRIVATE GTest::gtest tide_test_warnings)
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${name} PRIVATE -O1)
  endif()
endfunction()

# tide_test(<name> SOURCES ... LIBS ...): one GoogleTest executable per module.
# Tests link the host platform so that they run anywhere, qemu included.
function(tide_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  tide_test_flags(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} tide_platform_sim GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_precompile_headers(${name} REUSE_FROM tide_test_pch)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "TIDE_TEST_DATA=${PROJECT_SOURCE_DIR}/tests")
endfunction()

# tide_fuzzer(<name> SOURCES ... LIBS ... [CORPUS dir]): a libFuzzer target
# whose kept corpus is replayed briefly by scripts/fuzz.
function(tide_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS} tide_platform_sim tide_warnings)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
endfunction()
