# Run by CPack after it made the packages (CPACK_POST_BUILD_SCRIPTS, with CPACK_PACKAGE_FILES):
# takes the entry of /opt out of each package's files. dpkg tries to remove a folder that
# a package lists when the last package listing it goes, and warns when it is not empty;
# /opt is the machine's (base-files makes it), holds other vendors' programs too, and no
# package of Debian lists it, so ours do not either. dpkg puts /opt/VELNOR in the /opt that
# is there.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "[.]deb$")
    continue()
  endif()
  set(work ${deb}.parts)
  file(REMOVE_RECURSE ${work})
  file(MAKE_DIRECTORY ${work})
  execute_process(COMMAND ar x ${deb} WORKING_DIRECTORY ${work} COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB data RELATIVE ${work} ${work}/data.tar.*)
  if(NOT data STREQUAL "data.tar.gz")
    message(FATAL_ERROR "${deb}: its files are in ${data}, not data.tar.gz")
  endif()
  # The files again, in their order, all but /opt itself; their owners and modes as the
  # package had them, every time the build's moment (cmake/VelnorCPackOptions.cmake).
  execute_process(COMMAND tar -tzf data.tar.gz WORKING_DIRECTORY ${work}
    OUTPUT_VARIABLE listed COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE "(^|\n)\\./opt/\n" "\\1" kept "${listed}")
  file(WRITE ${work}/kept.txt "${kept}")
  file(MAKE_DIRECTORY ${work}/tree)
  execute_process(COMMAND tar -xpzf ../data.tar.gz --numeric-owner WORKING_DIRECTORY ${work}/tree
    COMMAND_ERROR_IS_FATAL ANY)
  set(times "")
  if("$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    set(times --mtime=@$ENV{SOURCE_DATE_EPOCH})
  endif()
  execute_process(COMMAND tar -cf ../data.tar --format=gnu --numeric-owner --owner=0 --group=0 --no-recursion
      ${times} -T ../kept.txt
    WORKING_DIRECTORY ${work}/tree COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE ${work}/data.tar.gz)
  execute_process(COMMAND gzip -9n data.tar WORKING_DIRECTORY ${work} COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB control RELATIVE ${work} ${work}/control.tar.*)
  file(REMOVE ${deb})
  execute_process(COMMAND ar rcD ${deb} debian-binary ${control} data.tar.gz
    WORKING_DIRECTORY ${work} COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${work})
endforeach()
