# Read by CPack for each generator (CPACK_PROJECT_CONFIG_FILE).
# Debian: CPack would put the project's one-line summary in front of each
# package's description, so all three would share one synopsis and repeat it
# in their long descriptions; each description's first line is its synopsis.
if(CPACK_GENERATOR STREQUAL "DEB")
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
endif()
