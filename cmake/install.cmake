# Installation: the library with its SONAME links, the public header, the
# tools, a CMake package (find_package(tavrin CONFIG) -> tavrin::tavrin) and
# a pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS tavrin EXPORT tavrinTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/tavrin DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

foreach(tool tavrin-cli tavrin-dirserver)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

set(TAVRIN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tavrin)
install(EXPORT tavrinTargets NAMESPACE tavrin:: DESTINATION ${TAVRIN_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tavrinConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tavrinConfig.cmake INSTALL_DESTINATION ${TAVRIN_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tavrinConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tavrinConfig.cmake ${PROJECT_BINARY_DIR}/tavrinConfigVersion.cmake
  DESTINATION ${TAVRIN_CMAKE_DIR})

if(NOT WIN32)
  # The way up from <libdir>/pkgconfig to the prefix, for a relocatable file.
  file(RELATIVE_PATH TAVRIN_PC_UP /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/tavrin.pc.in ${PROJECT_BINARY_DIR}/tavrin.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/tavrin.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
