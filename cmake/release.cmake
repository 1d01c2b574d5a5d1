# What a shipped build adds to its binaries: version resources and separate
# debug files on Windows, a relative RPATH for the installed tools on Linux.

# "Copyright (c) YEAR HOLDER" from the licence, for the version resources.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE TAVRIN_LEGAL_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)

# tavrin_version_resource(TARGET FILENAME DESCRIPTION): compiles a VERSIONINFO
# resource into a Windows DLL or program.
function(tavrin_version_resource target filename description)
  if(NOT WIN32)
    return()
  endif()
  set(TAVRIN_RC_FILENAME ${filename})
  set(TAVRIN_RC_DESCRIPTION ${description})
  get_filename_component(TAVRIN_RC_INTERNAL ${filename} NAME_WE)
  if(filename MATCHES "\\.dll$")
    set(TAVRIN_RC_FILETYPE VFT_DLL)
  else()
    set(TAVRIN_RC_FILETYPE VFT_APP)
  endif()
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

# tavrin_install_split_debug(TARGET): on Windows, installs the image of
# TARGET stripped, its DWARF sections moved into TAVRIN_INSTALL_DEBUGDIR/
# NAME.debug and linked back with .gnu_debuglink (a debugger finds the file
# next to the image or in a debug/ folder). The build tree keeps the image
# unstripped. Call it after install(TARGETS ...).
set(TAVRIN_INSTALL_DEBUGDIR debug)
function(tavrin_install_split_debug target destination component)
  if(NOT WIN32)
    return()
  endif()
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "tavrin_install_split_debug: no objcopy for the Windows tool chain")
  endif()
  if(TAVRIN_TOOLCHAIN_PDB)
    # The PDB for Windows debuggers (cmake/clang-mingw-w64-x86_64.cmake):
    # tavrin.pdb for the DLL, NAME.exe.pdb for a program (tavrin.exe's stem is
    # the DLL's). The image names it without a folder (a debugger looks for
    # it beside the image and on its symbol path), installed to debug/.
    if(target STREQUAL "tavrin")
      set(pdb $<TARGET_FILE_BASE_NAME:${target}>.pdb)
    else()
      set(pdb $<TARGET_FILE_NAME:${target}>.pdb)
    endif()
    # The PDB records the linker's command line and makes relative source
    # paths absolute: the PDB's path is given relative to the build folder
    # (where Ninja links), and source paths start at C:\tavrin instead of
    # the build folder, so that the PDB does not depend on where the build ran.
    get_target_property(dir ${target} BINARY_DIR)
    file(RELATIVE_PATH dir ${PROJECT_BINARY_DIR} ${dir})
    if(dir STREQUAL "")
      set(dir .)
    endif()
    target_link_options(${target} PRIVATE "-Wl,--pdb=${dir}/${pdb}" "-Wl,--Xlink=-pdbaltpath:%_PDB%"
      "-Wl,--Xlink=-pdbsourcepath:C:/tavrin")
    install(FILES "$<TARGET_FILE_DIR:${target}>/${pdb}" DESTINATION ${TAVRIN_INSTALL_DEBUGDIR} COMPONENT ${component})
  endif()
  install(CODE "
    set(TAVRIN_SPLIT_OBJCOPY \"${CMAKE_OBJCOPY}\")
    set(TAVRIN_SPLIT_IMAGE \"${destination}/$<TARGET_FILE_NAME:${target}>\")
    set(TAVRIN_SPLIT_DEBUGDIR \"${TAVRIN_INSTALL_DEBUGDIR}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/split_debug.cmake\")
  " COMPONENT ${component})
endfunction()

# Installed tools find the library through a relative RPATH, from the bin
# folder up to the library folder of the same prefix; the build tree keeps
# its absolute build RPATH. Distribution packages turn it off (Debian's
# binaries carry no RPATH; the library is on the system path there).
option(TAVRIN_INSTALL_RPATH "Give installed tools an \$ORIGIN-relative RPATH to the library folder" ON)
# The build of the Debian packages (scripts/package.sh): no RPATH, compressed
# manual pages, the changelog in each package's documentation folder.
option(TAVRIN_DEB_PACKAGES "Install in the layout of the Debian packages" OFF)
function(tavrin_tool_rpath target)
  if(WIN32 OR APPLE OR NOT TAVRIN_INSTALL_RPATH OR TAVRIN_DEB_PACKAGES)
    return()
  endif()
  file(RELATIVE_PATH up ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "\$ORIGIN/${up}")
endfunction()

# Reproducible builds (scripts/repro-check.sh): the source and build folders'
# paths stay out of the objects and their debug information, the Windows
# images carry no link time stamp, and the packages' files get the commit's
# time (SOURCE_DATE_EPOCH) as their modification time (cmake/repro_stage.cmake).
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
if(WIN32)
  add_link_options(-Wl,--no-insert-timestamp)
endif()
# The Debian packages' build (no tests) links its programs as installed, with
# no build-tree RPATH whose length would stay behind in their string tables.
if(TAVRIN_DEB_PACKAGES AND NOT TAVRIN_BUILD_TESTS)
  set(CMAKE_BUILD_WITH_INSTALL_RPATH ON)
endif()
