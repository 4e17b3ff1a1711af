# The Linux programs that ship (tarball, wheel, npm package): built with this system's clang against
# a Debian 11 root (scripts/older-root.sh) as the system root, so that they need no newer C library
# than Debian 11's glibc 2.31, and with Debian 11's libstdc++ linked in, so that they need no C++ run
# time of the system's. GCC 12's own static run time would not do: it calls glibc 2.35 and 2.36
# functions.
include(${CMAKE_CURRENT_LIST_DIR}/older_root.cmake)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HARKWIRE_OLDER_ROOT) # CMake's own trial builds
if(NOT EXISTS "${HARKWIRE_OLDER_ROOT}/usr/lib/gcc/x86_64-linux-gnu/10/libstdc++.a")
  message(FATAL_ERROR "no Debian 11 root at ${HARKWIRE_OLDER_ROOT}: bash scripts/older-root.sh makes it")
endif()
set(CMAKE_SYSROOT "${HARKWIRE_OLDER_ROOT}")
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET x86_64-linux-gnu)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static-libstdc++)
# Headers and libraries from the root only; programs (pkg-config, strip) from this system.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# GNU binutils' strip, as for the Debian package (clang would take llvm-strip).
set(CMAKE_STRIP /usr/bin/strip CACHE FILEPATH "")
