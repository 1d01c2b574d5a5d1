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
#   docs         Windows only: README, LICENSE, CHANGELOG, examples, the
#                hosts' guide, the C# binding's source (on Linux the last
#                three go with development)
include(CMakePackageConfigHelpers)

install(TARGETS tavrin EXPORT tavrinTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
tavrin_install_split_debug(tavrin ${CMAKE_INSTALL_BINDIR} runtime)
if(TARGET tavrin_static)
  install(TARGETS tavrin_static EXPORT tavrinTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/tavrin DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT development)

foreach(tool tavrin-cli tavrin-dirserver)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
    tavrin_install_split_debug(${tool} ${CMAKE_INSTALL_BINDIR} tools)
  endif()
endforeach()
if(NOT WIN32 AND TAVRIN_BUILD_TOOLS)
  set(TAVRIN_MAN_PAGES ${PROJECT_SOURCE_DIR}/docs/man/tavrin.1 ${PROJECT_SOURCE_DIR}/docs/man/tavrin-dirserver.1)
  if(TAVRIN_DEB_PACKAGES)
    # Debian installs manual pages compressed (gzip -9n: no name, no time
    # stamp, so the packages are reproducible).
    set(TAVRIN_MAN_GZ)
    foreach(page IN LISTS TAVRIN_MAN_PAGES)
      get_filename_component(name ${page} NAME)
      set(gz ${PROJECT_BINARY_DIR}/man/${name}.gz)
      add_custom_command(OUTPUT ${gz}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
        COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${page} ${gz}
        DEPENDS ${page} VERBATIM)
      list(APPEND TAVRIN_MAN_GZ ${gz})
    endforeach()
    add_custom_target(tavrin_man_pages ALL DEPENDS ${TAVRIN_MAN_GZ})
    set(TAVRIN_MAN_PAGES ${TAVRIN_MAN_GZ})
  endif()
  install(FILES ${TAVRIN_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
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
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
    DESTINATION ${TAVRIN_DOC_DIR} COMPONENT docs)
  install(FILES ${TAVRIN_EXAMPLE_FILES} DESTINATION ${TAVRIN_DOC_DIR}/examples COMPONENT docs)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/HOSTS.md DESTINATION ${TAVRIN_DOC_DIR} COMPONENT docs)
  install(FILES ${PROJECT_SOURCE_DIR}/bindings/dotnet/Tavrin.cs DESTINATION ${CMAKE_INSTALL_DATADIR}/tavrin/dotnet
    COMPONENT docs)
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
  install(FILES ${PROJECT_SOURCE_DIR}/bindings/dotnet/Tavrin.cs DESTINATION ${CMAKE_INSTALL_DATADIR}/tavrin/dotnet
    COMPONENT development)
  # The way up from <libdir>/pkgconfig to the prefix, for a relocatable file.
  file(RELATIVE_PATH TAVRIN_PC_UP /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/tavrin.pc.in ${PROJECT_BINARY_DIR}/tavrin.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/tavrin.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endif()
