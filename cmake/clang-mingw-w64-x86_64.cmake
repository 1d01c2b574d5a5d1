# Cross-build for 64-bit Windows with clang and lld, against the headers,
# import libraries and runtime of Debian's mingw-w64 (the same ones as
# cmake/mingw-w64-x86_64.cmake): the release images are built with it, because
# lld writes PDB files that Windows debuggers read, beside the DWARF
# information that gdb reads.
#
#   cmake -G Ninja -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/clang-mingw-w64-x86_64.cmake
#
# The objects carry both CodeView (for the PDB) and DWARF (split into
# debug/NAME.debug at install, as with GCC). The C++ runtime is GCC's POSIX
# flavour of libstdc++ (see cmake/mingw-w64-x86_64.cmake for why), linked
# statically with winpthreads; clang does not find Debian's
# lib/gcc/x86_64-w64-mingw32/12-posix folder by itself (clang 19 takes the
# win32 flavour's), so its headers and libraries are named here, asked from
# the GCC driver of that flavour.

# Everything but the compilers is shared with the GCC tool chain: the
# find-root (the mingw-w64 root only), the Windows version macros, Wine as the
# emulator, windres for the version resources.
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-x86_64.cmake)

# Clang 19 (Debian's clang-19, with lld-19). Older ones leave the build's
# absolute paths in the PDB: clang 14 always writes its command line into the
# CodeView records (-gno-codeview-command-line came with 16), and clang 16
# names the destructors of lambdas with the unmapped path of their source.
find_program(TAVRIN_CLANG_CC NAMES clang-19 PATHS /usr/lib/llvm-19/bin REQUIRED)
find_program(TAVRIN_CLANG_CXX NAMES clang++-19 PATHS /usr/lib/llvm-19/bin REQUIRED)
set(CMAKE_C_COMPILER ${TAVRIN_CLANG_CC})
set(CMAKE_CXX_COMPILER ${TAVRIN_CLANG_CXX})
set(CMAKE_C_COMPILER_TARGET ${TAVRIN_MINGW_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${TAVRIN_MINGW_TRIPLE})
# binutils of the mingw-w64 tool chain split the debug information, as with GCC.
find_program(CMAKE_OBJCOPY NAMES ${TAVRIN_MINGW_TRIPLE}-objcopy REQUIRED)

# GCC's folder of the POSIX flavour: libgcc.a, libstdc++.a and the C++ headers.
execute_process(COMMAND ${TAVRIN_MINGW_CXX} -print-libgcc-file-name
  OUTPUT_VARIABLE TAVRIN_MINGW_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT EXISTS "${TAVRIN_MINGW_LIBGCC}")
  message(FATAL_ERROR "${TAVRIN_MINGW_CXX} -print-libgcc-file-name failed")
endif()
get_filename_component(TAVRIN_MINGW_GCC_DIR ${TAVRIN_MINGW_LIBGCC} DIRECTORY)
set(cxx_inc ${TAVRIN_MINGW_GCC_DIR}/include/c++)
if(NOT EXISTS ${cxx_inc}/${TAVRIN_MINGW_TRIPLE}/bits/c++config.h)
  message(FATAL_ERROR "no libstdc++ headers in ${cxx_inc}")
endif()

# libstdc++'s headers for C++ sources; compile options only, the link lines
# do not get them.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-nostdinc++>)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${cxx_inc} ${cxx_inc}/${TAVRIN_MINGW_TRIPLE} ${cxx_inc}/backward)
# Builds with debug information write CodeView (which lld turns into the PDB)
# and DWARF. -gno-codeview-command-line: the compiler's command line (with the
# build's absolute paths) stays out of the CodeView records, so that the PDB
# does not depend on where the build ran (cmake/release.cmake maps the paths
# that the debug information names).
# -fdebug-compilation-dir=.: the sources' paths (./src/..., after
# cmake/release.cmake's prefix maps) are taken from the source folder.
add_compile_options("$<$<CONFIG:Debug,RelWithDebInfo>:-gdwarf;-gcodeview;-gno-codeview-command-line;-fdebug-compilation-dir=.>")
# lld 19 (clang writes link directives that older lld versions do not know),
# with the POSIX flavour's libraries ahead of the win32 flavour's folder that
# clang adds by itself; winpthreads for libgcc's and libstdc++'s thread calls
# (GCC's POSIX driver adds it by itself). lld searches archives in any order,
# so the flag may stand before the objects.
find_program(TAVRIN_LLD NAMES ld.lld PATHS /usr/lib/llvm-19/bin NO_DEFAULT_PATH REQUIRED)
set(link "--ld-path=${TAVRIN_LLD} -L${TAVRIN_MINGW_GCC_DIR} -lpthread")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${link}")

# The images name a PDB (cmake/release.cmake, tavrin_install_split_debug).
set(TAVRIN_TOOLCHAIN_PDB ON)
