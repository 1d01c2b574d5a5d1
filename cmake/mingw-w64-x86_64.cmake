# Cross-build for 64-bit Windows with Debian's mingw-w64 tool chain.
#
#   cmake -G Ninja -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# The Windows package ships it as share/tavrin/cmake/mingw-w64-x86_64.cmake:
# a host cross-built against the unpacked zip with it finds the package
# through -DCMAKE_PREFIX_PATH=<zip> (the prefixes given are roots, below).
#
# Thread flavour: POSIX. Debian ships GCC for mingw-w64 in two flavours. The
# "win32" flavour of GCC 12 has no std::mutex, std::condition_variable or
# std::thread (<mutex> compiles, but the names are missing), and the library's
# core guards its registry and connections with std::mutex. The "posix"
# flavour implements them on winpthreads; the DLL links winpthreads, libgcc
# and libstdc++ statically, so it still needs no MinGW runtime DLL. Threads
# the library starts itself are plain CreateThread threads either way.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TAVRIN_MINGW_TRIPLE x86_64-w64-mingw32)

# Prefer the explicitly suffixed posix drivers; fall back to the unsuffixed
# names (which are the alternatives-managed default) only when they are absent.
find_program(TAVRIN_MINGW_CC NAMES ${TAVRIN_MINGW_TRIPLE}-gcc-posix ${TAVRIN_MINGW_TRIPLE}-gcc REQUIRED)
find_program(TAVRIN_MINGW_CXX NAMES ${TAVRIN_MINGW_TRIPLE}-g++-posix ${TAVRIN_MINGW_TRIPLE}-g++ REQUIRED)
find_program(TAVRIN_MINGW_RC NAMES ${TAVRIN_MINGW_TRIPLE}-windres)

set(CMAKE_C_COMPILER ${TAVRIN_MINGW_CC})
set(CMAKE_CXX_COMPILER ${TAVRIN_MINGW_CXX})
if(TAVRIN_MINGW_RC)
  set(CMAKE_RC_COMPILER ${TAVRIN_MINGW_RC})
endif()

# Packages, libraries and headers come from the mingw-w64 root only, never
# from the build machine's /usr. Prefixes that the caller names in
# CMAKE_PREFIX_PATH (an unpacked Windows package of tavrin, say) are roots too,
# so that find_package() searches them as they are instead of re-rooting them
# under the mingw-w64 root.
set(CMAKE_FIND_ROOT_PATH /usr/${TAVRIN_MINGW_TRIPLE} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Hosts carry their C and C++ runtime inside (libgcc, libstdc++ and
# winpthreads linked statically), so that they run with tavrin.dll and the
# system DLLs alone; the package's CMake file does the same for every target
# that links tavrin::tavrin. TAVRIN_MINGW_STATIC_RUNTIME=OFF leaves the
# runtime shared: the host then needs libstdc++-6.dll, libgcc_s_seh-1.dll
# and libwinpthread-1.dll (from /usr/lib/gcc/x86_64-w64-mingw32/*-posix/ and
# /usr/x86_64-w64-mingw32/lib/) beside it.
option(TAVRIN_MINGW_STATIC_RUNTIME "Link the MinGW C and C++ runtime statically into programs and DLLs" ON)
if(TAVRIN_MINGW_STATIC_RUNTIME)
  foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
  endforeach()
endif()

# Target Windows 7 or later; the library needs nothing newer than getaddrinfo
# and the kernel calls that Windows XP already had.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601)

# Programs built here run under Wine on the build machine.
find_program(TAVRIN_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT TAVRIN_WINE)
  find_program(TAVRIN_WINE NAMES wine64 wine)
endif()
if(TAVRIN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVRIN_WINE})
endif()
