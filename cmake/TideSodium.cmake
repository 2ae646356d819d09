# libsodium, Debian's static library: tidectl signs upgrade files with
# it, and the tests and fuzz targets of the agent's own signature check
# compare with it; the agent links none of it. The camera build's tests
# take the mipsel package (libsodium-dev:mipsel), which installs beside
# the host's under /usr/lib/mipsel-linux-gnu.
if(CMAKE_CROSSCOMPILING)
  find_library(TIDE_SODIUM_LIBRARY NAMES libsodium.a
               PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib/mipsel-linux-gnu
               NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  # The header is the same for every architecture, but /usr/include as a
  # whole must not come before the cross compiler's own headers: only the
  # library's headers are linked into a directory of the build.
  set(_sodium_include ${CMAKE_BINARY_DIR}/sodium-include)
  if(NOT EXISTS /usr/include/sodium.h)
    message(FATAL_ERROR "libsodium headers missing: run scripts/deps")
  endif()
  file(MAKE_DIRECTORY ${_sodium_include})
  file(CREATE_LINK /usr/include/sodium.h ${_sodium_include}/sodium.h SYMBOLIC)
  file(CREATE_LINK /usr/include/sodium ${_sodium_include}/sodium SYMBOLIC)
  set(TIDE_SODIUM_INCLUDE_DIR ${_sodium_include})
else()
  find_path(TIDE_SODIUM_INCLUDE_DIR sodium.h REQUIRED)
  find_library(TIDE_SODIUM_LIBRARY NAMES libsodium.a REQUIRED)
endif()
add_library(tide_sodium INTERFACE)
target_include_directories(tide_sodium SYSTEM INTERFACE ${TIDE_SODIUM_INCLUDE_DIR})
target_link_libraries(tide_sodium INTERFACE ${TIDE_SODIUM_LIBRARY})
