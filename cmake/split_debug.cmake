# Install step of tavrin_install_split_debug (cmake/release.cmake): moves the
# DWARF sections of an installed Windows image into DEBUGDIR/NAME.debug,
# strips the image and links the two with .gnu_debuglink.
#   TAVRIN_SPLIT_OBJCOPY   objcopy of the tool chain
#   TAVRIN_SPLIT_IMAGE     the image, relative to the install prefix
#   TAVRIN_SPLIT_DEBUGDIR  the debug folder, relative to the install prefix
set(prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(image "${prefix}/${TAVRIN_SPLIT_IMAGE}")
get_filename_component(name "${image}" NAME)
set(debugfile "${prefix}/${TAVRIN_SPLIT_DEBUGDIR}/${name}.debug")
file(MAKE_DIRECTORY "${prefix}/${TAVRIN_SPLIT_DEBUGDIR}")
message(STATUS "Stripping: ${image}, debug information in ${debugfile}")
foreach(step "--only-keep-debug;${image};${debugfile}" "--strip-all;${image}"
             "--add-gnu-debuglink=${debugfile};${image}")
  execute_process(COMMAND "${TAVRIN_SPLIT_OBJCOPY}" ${step} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objcopy ${step} failed (${rc})")
  endif()
endforeach()
