# CPack pre-build script (CPACK_PRE_BUILD_SCRIPTS): before the packages are
# made from the staging folder, every file and folder in it gets the time of
# SOURCE_DATE_EPOCH (the commit's time, set by scripts/repro-check.sh; without
# it the time stays as built) and permissions that do not depend on the umask,
# so that two builds of one commit give the same archives.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  return()
endif()
set(epoch "$ENV{SOURCE_DATE_EPOCH}")
# The zip's entries hold local (DOS) times: written in UTC, they do not
# depend on the builder's time zone. CPack runs this script in its own
# process, so the archive writer sees the setting.
set(ENV{TZ} "UTC")
foreach(dir IN LISTS CPACK_TEMPORARY_DIRECTORY)
  execute_process(
    COMMAND sh -c "find \"$0\" -type d -exec chmod 0755 {} + && find \"$0\" -type f -perm -u+x -exec chmod 0755 {} + && find \"$0\" -type f ! -perm -u+x -exec chmod 0644 {} + && find \"$0\" -exec touch -h -d \"@$1\" {} +"
            "${dir}" "${epoch}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "repro_stage.cmake: could not set the times in ${dir}")
  endif()
endforeach()
