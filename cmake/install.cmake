# Installation: the library with its SONAME links, the public header, the
# tools with their man pages, a CMake package (find_package(tavrin CONFIG) ->
# tavrin::tavrin, on Linux also tavrin::tavrin_static for libtavrin.a) and a
# pkg-config file; on Windows also tavrin.def, both
# import libraries, the documents and the separate debug files.
#
# Components (one Debian package each; the Windows zip holds them all):
#   runtime      the shared library                       -> libtavrin3
#   development  header, link, libtavrin.a, pkg-config,   -> libtavrin-dev
#                CMake package
#   tools        tavrin, tavrin-dirserver, man pages      -> tavrin-tools
#   debug        Windows only: NAME.debug files
#   docs         Windows only: the package's README, LICENSE, CHANGELOG,
#                examples, the hosts' guide, the C# binding's source and
#                dllmap, the man pages as text, the Wireshark dissector (on
#                Linux the examples, guide and binding go with development,
#                the dissector with tools)
include(CMakePackageConfigHelpers)

install(TARGETS tavrin EXPORT tavrinTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
tavrin_install_split_debug(tavrin ${CMAKE_INSTALL_BINDIR} runtime)
if(TARGET tavrin_static)
  install(TARGETS tavrin_static EXPORT tavrinTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  if(TAVRIN_DEB_PACKAGES AND CMAKE_STRIP)
    # The Debian build has -g for libtavrin3-dbgsym; Debian ships static
    # libraries without their debug information.
    install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:tavrin_static>\"
      COMMAND_ERROR_IS_FATAL ANY)" COMPONENT development)
  endif()
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/tavrin DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT development)

foreach(tool tavrin-cli tavrin-dirserver)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
    tavrin_install_split_debug(${tool} ${CMAKE_INSTALL_BINDIR} tools)
  endif()
endforeach()
# The tools' manual pages: the two programs and the device table's format.
set(TAVRIN_MAN_PAGES tavrin.1 tavrin-dirserver.1 tavrin-devices.5)
if(NOT WIN32 AND TAVRIN_BUILD_TOOLS)
  foreach(name IN LISTS TAVRIN_MAN_PAGES)
    set(page ${PROJECT_SOURCE_DIR}/docs/man/${name})
    string(REGEX REPLACE ".*\\.([0-9])$" "man\\1" section ${name})
    if(TAVRIN_DEB_PACKAGES)
      # Debian installs manual pages compressed (gzip -9n: no name, no time
      # stamp, so the packages are reproducible).
      set(gz ${PROJECT_BINARY_DIR}/man/${name}.gz)
      add_custom_command(OUTPUT ${gz}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
        COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${page} ${gz}
        DEPENDS ${page} VERBATIM)
      list(APPEND TAVRIN_MAN_GZ ${gz})
      set(page ${gz})
    endif()
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/${section} COMPONENT tools)
  endforeach()
  if(TAVRIN_MAN_GZ)
    add_custom_target(tavrin_man_pages ALL DEPENDS ${TAVRIN_MAN_GZ})
  endif()
elseif(WIN32 AND TAVRIN_BUILD_TOOLS)
  # Windows has no man(1): the pages go into the zip rendered as plain text
  # (NAME.txt in the documents' folder), 80 columns, no overstriking.
  find_program(TAVRIN_GROFF groff REQUIRED)
  foreach(name IN LISTS TAVRIN_MAN_PAGES)
    string(REGEX REPLACE "\\.[0-9]$" ".txt" txt ${name})
    set(txt ${PROJECT_BINARY_DIR}/man/${txt})
    add_custom_command(OUTPUT ${txt}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND sh -c "LC_ALL=C \"$0\" -man -Tascii -P-cbou -rLL=78n -rLT=78n \"$1\" > \"$2\""
              ${TAVRIN_GROFF} ${PROJECT_SOURCE_DIR}/docs/man/${name} ${txt}
      DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/${name} VERBATIM)
    list(APPEND TAVRIN_MAN_TXT ${txt})
  endforeach()
  add_custom_target(tavrin_man_pages ALL DEPENDS ${TAVRIN_MAN_TXT})
endif()

set(TAVRIN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tavrin)
install(EXPORT tavrinTargets NAMESPACE tavrin:: DESTINATION ${TAVRIN_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tavrinConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tavrinConfig.cmake INSTALL_DESTINATION ${TAVRIN_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tavrinConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tavrinConfig.cmake ${PROJECT_BINARY_DIR}/tavrinConfigVersion.cmake
  DESTINATION ${TAVRIN_CMAKE_DIR} COMPONENT development)

# The host examples as a host developer reads them, with the sample table.
set(TAVRIN_EXAMPLE_FILES)
foreach(name host.c list.cpp query.c connect.c hostip.c runtime_load.c threads.cpp devices.csv)
  list(APPEND TAVRIN_EXAMPLE_FILES ${PROJECT_SOURCE_DIR}/examples/${name})
endforeach()

if(WIN32)
  # tavrin.def for hosts that make their own import library (lib /def), and
  # the short import library for Visual Studio next to the GNU one.
  get_property(TAVRIN_MSVC_IMPLIB GLOBAL PROPERTY TAVRIN_MSVC_IMPLIB)
  install(FILES ${PROJECT_SOURCE_DIR}/src/platform/win32/tavrin.def ${TAVRIN_MSVC_IMPLIB}
    DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  set(TAVRIN_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/tavrin)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/README.windows.md DESTINATION ${TAVRIN_DOC_DIR} RENAME README.md
    COMPONENT docs)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${TAVRIN_MAN_TXT}
    DESTINATION ${TAVRIN_DOC_DIR} COMPONENT docs)
  if(TAVRIN_BUILD_TOOLS)
    install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/tavrin.lua ${PROJECT_SOURCE_DIR}/docs/WIRESHARK.md
      DESTINATION ${CMAKE_INSTALL_DATADIR}/tavrin/wireshark COMPONENT docs)
  endif()
  # A cross toolchain file that finds this package through CMAKE_PREFIX_PATH.
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake DESTINATION ${CMAKE_INSTALL_DATADIR}/tavrin/cmake
    COMPONENT development)
  install(FILES ${TAVRIN_EXAMPLE_FILES} DESTINATION ${TAVRIN_DOC_DIR}/examples COMPONENT docs)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/HOSTS.md DESTINATION ${TAVRIN_DOC_DIR} COMPONENT docs)
  install(FILES ${PROJECT_SOURCE_DIR}/bindings/dotnet/Tavrin.cs ${PROJECT_SOURCE_DIR}/bindings/dotnet/Tavrin.Net.dll.config
    DESTINATION ${CMAKE_INSTALL_DATADIR}/tavrin/dotnet COMPONENT docs)
else()
  # With the development files: the host examples, the hosts' guide and the
  # C# binding's source (Debian keeps a package's documents in a folder
  # named after the package).
  if(TAVRIN_DEB_PACKAGES)
    set(TAVRIN_DEV_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/libtavrin-dev)
  else()
    set(TAVRIN_DEV_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/tavrin)
  endif()
  install(FILES ${TAVRIN_EXAMPLE_FILES} DESTINATION ${TAVRIN_DEV_DOC_DIR}/examples COMPONENT development)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/HOSTS.md DESTINATION ${TAVRIN_DEV_DOC_DIR} COMPONENT development)
  install(FILES ${PROJECT_SOURCE_DIR}/bindings/dotnet/Tavrin.cs ${PROJECT_SOURCE_DIR}/bindings/dotnet/Tavrin.Net.dll.config
    DESTINATION ${CMAKE_INSTALL_DATADIR}/tavrin/dotnet COMPONENT development)
  # With the tools: the sample device table (Debian: the examples live in
  # libtavrin-dev), the dissector and its guide.
  if(TAVRIN_BUILD_TOOLS)
    if(TAVRIN_DEB_PACKAGES)
      set(TAVRIN_TOOLS_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/tavrin-tools)
      install(FILES ${PROJECT_SOURCE_DIR}/examples/devices.csv DESTINATION ${TAVRIN_TOOLS_DOC_DIR} COMPONENT tools)
    else()
      set(TAVRIN_TOOLS_DOC_DIR ${TAVRIN_DEV_DOC_DIR})
    endif()
    install(FILES ${PROJECT_SOURCE_DIR}/docs/WIRESHARK.md DESTINATION ${TAVRIN_TOOLS_DOC_DIR} COMPONENT tools)
    install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/tavrin.lua DESTINATION ${CMAKE_INSTALL_DATADIR}/tavrin/wireshark
      COMPONENT tools)
  endif()
endif()

# pkg-config file. Under /usr it names /usr itself, so that pkg-config sees
# the system folders and leaves out their -I and -L; any other prefix (the
# Windows zip too) is found from where the file lies, so the tree may move.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(TAVRIN_PC_PREFIX /usr)
else()
  file(RELATIVE_PATH TAVRIN_PC_UP /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  set(TAVRIN_PC_PREFIX "\${pcfiledir}/${TAVRIN_PC_UP}")
endif()
# Linux: what a wholly static host (cc -static, pkg-config --static) adds
# for libtavrin.a, which is C++ and runs threads; tavrin-static.pc links
# libtavrin.a into a host that is otherwise dynamic. Windows: the DLL holds
# its C++ runtime, and the zip has no static library.
if(TARGET tavrin_static)
  set(TAVRIN_PC_PRIVATE "Libs.private: -lstdc++ -lm -pthread")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/tavrin-static.pc.in ${PROJECT_BINARY_DIR}/tavrin-static.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/tavrin-static.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT development)
else()
  set(TAVRIN_PC_PRIVATE "")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/tavrin.pc.in ${PROJECT_BINARY_DIR}/tavrin.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tavrin.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
