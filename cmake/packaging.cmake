# Packages made with CPack from the install rules (cmake/install.cmake):
#   Windows: tavrin-VERSION-win64.zip, everything under one top folder.
#   Linux:   four Debian packages, one per install component:
#            libtavrin3 (runtime), libtavrin-dev (development), tavrin-tools,
#            python3-tavrin (python); scripts/package.sh adds the library's
#            debug symbols as libtavrin3-dbgsym.
# scripts/package.sh deb configures the build of the Debian packages (a /usr
# prefix, TAVRIN_DEB_PACKAGES); scripts/package.sh windows makes the zip.
set(CPACK_PACKAGE_NAME tavrin)
set(CPACK_PACKAGE_VENDOR "The tavrin developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_CHECKSUM SHA256)
# Staged files get the commit's time (SOURCE_DATE_EPOCH) before packing.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/repro_stage.cmake)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME tavrin-${PROJECT_VERSION}-win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime development tools python)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The tavrin developers <tavrin-dev@example.org>")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The tools' dependency on the library is resolved from the build tree.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
  set(CPACK_DEBIAN_PACKAGE_RELEASE "")
  # Debian ships binaries stripped; the library's debug information goes
  # into libtavrin3-dbgsym, which scripts/package.sh makes from the build
  # tree's unstripped image (the build has -g: RelWithDebInfo), found by
  # the build-id that strip keeps. (CPack's own debug packages list their
  # files under the staging folder in md5sums and carry no copyright.)
  set(CPACK_STRIP_FILES ON)
  # A shlibs file for the library package, so that packages built against it
  # depend on libtavrin3 (>= this version).
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  # Each package's first description line is its own synopsis; the project's
  # one-line summary is not put in front of it (cmake/cpack_options.cmake).
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_options.cmake)

  set(CPACK_COMPONENT_RUNTIME_DISPLAY_NAME "tavrin client library")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libtavrin${PROJECT_VERSION_MAJOR})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  # The linker cache is refreshed through dpkg's ldconfig trigger.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/deb/triggers)
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "client library for NVS directory servers
Host applications load libtavrin to log on to a directory server, count,
list and look up NVS devices (network video servers), ask for a
connection to a device and read the server's version.")

  set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libtavrin-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "client library for NVS directory servers - development files
The C header, the linker link, the static library libtavrin.a, two
pkg-config files (tavrin; tavrin-static for libtavrin.a), a CMake package
(find_package(tavrin) giving tavrin::tavrin and tavrin::tavrin_static), the
API reference as man3 pages and HTML, the examples and the C# binding's
source for building hosts of libtavrin.")

  set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME tavrin-tools)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_TOOLS_DESCRIPTION "probe and reference server for NVS directory servers
tavrin asks a directory server every question of libtavrin from the
command line; tavrin-dirserver is a reference directory server with a
device table and fault injection, to develop and test hosts against.")

  set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-tavrin)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
  # ctypes loads libtavrin.so.3 of libtavrin3 (the same version, through
  # the component dependency).
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3")
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION "client library for NVS directory servers - Python 3 module
The module tavrin, pure Python over ctypes: log-on as a context manager,
counts, lists as iterators that end when the list is complete, queries and
connection requests of libtavrin, with the causes of failures in its
exceptions.")

  if(TAVRIN_DEB_PACKAGES)
    # Each package carries the licence as its copyright file, the
    # changelog, compressed, as changelog.gz, and the packages' README.
    set(changelog_gz ${PROJECT_BINARY_DIR}/changelog.gz)
    add_custom_command(OUTPUT ${changelog_gz}
      COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${changelog_gz}
      DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md VERBATIM)
    add_custom_target(tavrin_changelog_gz ALL DEPENDS ${changelog_gz})
    foreach(component runtime development tools python)
      string(TOUPPER ${component} upper)
      set(pkg ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
      install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${pkg}
        RENAME copyright COMPONENT ${component})
      install(FILES ${changelog_gz} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${pkg} COMPONENT ${component})
      install(FILES ${PROJECT_SOURCE_DIR}/packaging/README.debian.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${pkg}
        RENAME README.md COMPONENT ${component})
    endforeach()
  endif()
endif()

include(CPack)
