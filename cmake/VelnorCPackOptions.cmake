# Read by cpack as it starts (CPACK_PROJECT_CONFIG_FILE): the packages' files, their
# folders and the archives that hold them are dated with the build's moment
# (CPACK_VELNOR_BUILD_EPOCH, cmake/VelnorBuildFlags.cmake), not with the time cpack runs,
# unless the caller set SOURCE_DATE_EPOCH itself. CPack's DEB generator and the rewrite of
# the packages' data (cmake/VelnorDebSharedFolders.cmake) both take it from there.
if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$" AND CPACK_VELNOR_BUILD_EPOCH MATCHES "^[0-9]+$")
  set(ENV{SOURCE_DATE_EPOCH} ${CPACK_VELNOR_BUILD_EPOCH})
endif()
