# Cross-builds for 64-bit Windows with Debian's mingw-w64 and runs the results under Wine:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DCMAKE_PREFIX_PATH="$(scripts/build-windows-deps.sh | tail -1)"
# (or -DTAVROLUNE_PLATFORM_ONLY=ON for the part that needs no Qt). The -posix compilers carry
# std::thread and std::mutex (the -win32 ones do not), and Qt, curl and OpenSSL are built with
# them too (scripts/build-windows-deps.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
# The Windows dependencies' prefixes lie outside the mingw root; each becomes a root of its own,
# so that find_package and find_library look there and never in the build machine's /usr.
foreach(prefix IN LISTS CMAKE_PREFIX_PATH)
    if(prefix)
        list(APPEND CMAKE_FIND_ROOT_PATH ${prefix})
    endif()
endforeach()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs without Qt (Updater.exe, the platform tests) link the C++ runtime and winpthread
# in (see tavrolune_static_runtime in src/CMakeLists.txt); the Qt programs share the runtime
# DLLs with Qt, curl and OpenSSL, so one C++ runtime and one winpthread serve the process.

# Debian keeps wine64 outside PATH; the wine wrapper picks it for a 64-bit program too.
find_program(TAVROLUNE_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(TAVROLUNE_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVROLUNE_WINE})
endif()
