# The Debian packages, made by CPack from a build without tests (the "package" preset):
# `cpack` in the build folder writes there
#   velnor_<version>_<arch>.deb          the service, its runner, the driver daemons, the
#                                        engine, the console tools and the setup tools;
#                                        no desktop library
#   velnor-desktop_<version>_<arch>.deb  the main window with its menu entry and icon, the
#                                        tray agent and its autostart entry, the
#                                        file-manager actions, the mail checker
#                                        with its user unit and autostart entry, and the
#                                        offline help; depends on velnor
# Everything the suite runs goes into the install folder /opt/VELNOR/Granite: a vendor's
# suite, kept in one folder of its own as its programs expect (they find the engine, the
# connector and each other beside themselves). Outside it: the units
# (/usr/lib/systemd/system), the init script for machines without systemd, the
# configuration file and the connector's registration (/etc, conffiles), the console
# tools' links in /usr/bin with their manual pages, the desktop files, and each package's
# /usr/share/doc folder. The maintainer scripts are in packaging/debian/<package>: velnor's
# postinst makes the group "velnor", enables the service's unit (the daemons' follow it)
# and the init script and runs
# Velnor.Service.Installer; the prerms run the uninstaller; velnor's postrm purge deletes
# the data folder and the group when it is empty; velnor-desktop's enable the mail
# checker's user unit for every user.
#
# A file joins a package with velnor_package_files(<component> <destination> <files...>
# [RENAME <name>] [PROGRAM]): component "velnor" or "desktop"; a file under etc/ becomes a
# conffile; PROGRAM makes it executable.
# Destinations are relative to the packaging prefix "/" (a plain `cmake --install` puts the
# same tree under its prefix).
# The concurrency-test build (TSan) packages nothing.
if(VELNOR_ONLY_MT_TESTS)
  return()
endif()

# The packages' version, from the source itself: the release, then the moment of the
# source's last commit (UTC, its date and time) and the commit's id, as in
# 0.1.0+git20261218.063011.0bf066a5. A later commit of main has a later moment, so dpkg and
# apt take its packages for an upgrade of an earlier one's (the id follows the moment: it
# names the commit and never orders two), and two clones of one commit give one version.
# A source without its history has the build's moment (SOURCE_DATE_EPOCH, else the
# changelog's date, cmake/VelnorBuildFlags.cmake) and no id. Every version is above the
# bare release, which the packages had before they were versioned so.
set(velnor_commit "")
find_program(GIT_PROGRAM git)
if(GIT_PROGRAM)
  execute_process(COMMAND ${GIT_PROGRAM} -C ${VELNOR_SOURCE_ROOT} log -1 --format=%ct.%H
    OUTPUT_VARIABLE velnor_commit OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE velnor_git_status ERROR_QUIET)
  if(NOT velnor_git_status EQUAL 0 OR NOT velnor_commit MATCHES "^[0-9]+\\.[0-9a-f]+$")
    set(velnor_commit "")
  endif()
endif()
if(velnor_commit)
  string(REGEX REPLACE "\\..*" "" velnor_version_epoch ${velnor_commit})
  # Eight digits of the id, whatever the clone's own abbreviation length.
  string(REGEX REPLACE "^[0-9]+\\.([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]).*" ".\\1"
    velnor_version_id ${velnor_commit})
  # A new commit is a new version: configured again when the checkout's head moves.
  execute_process(COMMAND ${GIT_PROGRAM} -C ${VELNOR_SOURCE_ROOT} rev-parse --git-path logs/HEAD
    OUTPUT_VARIABLE velnor_head_log OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(velnor_head_log)
    get_filename_component(velnor_head_log ${velnor_head_log} ABSOLUTE BASE_DIR ${VELNOR_SOURCE_ROOT})
    if(EXISTS ${velnor_head_log})
      set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${velnor_head_log})
    endif()
  endif()
else()
  set(velnor_version_epoch ${VELNOR_BUILD_EPOCH})
  set(velnor_version_id "")
endif()
execute_process(COMMAND date -u -d @${velnor_version_epoch} +%Y%m%d.%H%M%S
  OUTPUT_VARIABLE velnor_version_moment OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(VELNOR_PACKAGE_VERSION "${PROJECT_VERSION}+git${velnor_version_moment}${velnor_version_id}")
message(STATUS "Package version: ${VELNOR_PACKAGE_VERSION}")

set(velnor_install_folder opt/VELNOR/Granite)
set(velnor_packaging ${CMAKE_BINARY_DIR}/packaging)
set(velnor_debian ${VELNOR_SOURCE_ROOT}/packaging/debian)
# Whoever answers for the packages (their Maintainer, the changelog's signature).
set(VELNOR_PACKAGE_MAINTAINER "Velnor developers <packages@velnor.example>" CACHE STRING
  "The packages' maintainer, \"Name <address>\"")

function(velnor_package_files component destination)
  cmake_parse_arguments(A "PROGRAM" "RENAME" "" ${ARGN})
  set(kind FILES)
  if(A_PROGRAM)
    set(kind PROGRAMS)
  endif()
  if(A_RENAME)
    install(${kind} ${A_UNPARSED_ARGUMENTS} DESTINATION ${destination} RENAME ${A_RENAME}
      COMPONENT ${component})
  else()
    install(${kind} ${A_UNPARSED_ARGUMENTS} DESTINATION ${destination} COMPONENT ${component})
  endif()
  if(destination MATCHES "^etc/")
    foreach(file IN LISTS A_UNPARSED_ARGUMENTS)
      get_filename_component(name ${file} NAME)
      if(A_RENAME)
        set(name ${A_RENAME})
      endif()
      set_property(GLOBAL APPEND PROPERTY VELNOR_CONFFILES_${component} "/${destination}/${name}")
    endforeach()
  endif()
endfunction()

# Programs and the libraries they load from their own folder by absolute path (the engine,
# the resource libraries, the connector): the console side and the desktop side.
set(velnor_base_programs
  Velnor.Windows.Service velnor-service-runner velnor-service-client
  Velnor.Service.Installer Velnor.Windows.Uninstaller Velnor.Connector.Cli velnor-scan
  ${VELNOR_SUITE_DAEMONS})
set(velnor_base_libraries umbrane Velnor.Connector)
set(velnor_desktop_programs Velnor.Gui Velnor.Gui.SystemTray Velnor.OutlookAddin Velnor.ShellExtension)
set(velnor_desktop_libraries Velnor.Gui.Resource Velnor.Gui.SystemTray.Resource)
foreach(component velnor desktop)
  if(component STREQUAL velnor)
    set(targets ${velnor_base_programs} ${velnor_base_libraries})
  else()
    set(targets ${velnor_desktop_programs} ${velnor_desktop_libraries})
  endif()
  foreach(target IN LISTS targets)
    if(TARGET ${target})
      install(TARGETS ${target}
        RUNTIME DESTINATION ${velnor_install_folder} COMPONENT ${component}
        LIBRARY DESTINATION ${velnor_install_folder} COMPONENT ${component})
    endif()
  endforeach()
endforeach()

# ---- velnor ------------------------------------------------------------------------------

# The bundled signature set, copied into the data folder by the service installer.
if(TARGET velnor_default_signatures)
  install(DIRECTORY ${CMAKE_BINARY_DIR}/signatures/ DESTINATION ${velnor_install_folder}/Signatures
    COMPONENT velnor FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    FILES_MATCHING PATTERN "*.cdb")
endif()
# The harmless file the bundled set detects, for an administrator to see a detection with
# velnor-scan. Beside the signatures in the install folder, which the service's own scans
# and the file filter leave alone: anywhere else its first open would be refused and the
# file quarantined, taking a file of the package away.
velnor_package_files(velnor ${velnor_install_folder}
  ${VELNOR_SOURCE_ROOT}/engine/scanning/defaults/detection-test.txt)

# The units: the service's and each daemon's, written at build time by the code that
# writes them for a hand installation.
set(velnor_package_units VelnorService)
foreach(daemon IN LISTS VELNOR_SUITE_DAEMONS)
  if(TARGET ${daemon})
    list(APPEND velnor_package_units ${daemon})
  endif()
endforeach()
if(TARGET velnor-unit-files)
  set(velnor_unit_files "")
  foreach(unit IN LISTS velnor_package_units)
    list(APPEND velnor_unit_files ${velnor_packaging}/units/${unit}.service)
  endforeach()
  list(REMOVE_ITEM velnor_package_units VelnorService)
  add_custom_command(OUTPUT ${velnor_unit_files}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${velnor_packaging}/units
    COMMAND velnor-unit-files ${velnor_packaging}/units /${velnor_install_folder}/Velnor.Windows.Service
      ${velnor_package_units}
    DEPENDS velnor-unit-files
    COMMENT "Writing the packaged systemd units")
  add_custom_target(velnor_package_units ALL DEPENDS ${velnor_unit_files})
  install(FILES ${velnor_unit_files} DESTINATION usr/lib/systemd/system COMPONENT velnor)
  # velnor.service names the service's unit too: "service velnor ..." and the init script
  # reach it through systemctl where systemd runs, and systemd runs no unit of its own
  # from the init script.
  file(MAKE_DIRECTORY ${velnor_packaging}/unit-alias)
  file(CREATE_LINK VelnorService.service ${velnor_packaging}/unit-alias/velnor.service SYMBOLIC)
  install(FILES ${velnor_packaging}/unit-alias/velnor.service DESTINATION usr/lib/systemd/system
    COMPONENT velnor)
endif()
set(velnor_units VelnorService.service)
set(velnor_daemon_units "")
foreach(daemon IN LISTS velnor_package_units)
  string(APPEND velnor_units " ${daemon}.service")
  list(APPEND velnor_daemon_units ${daemon}.service)
endforeach()
list(JOIN velnor_daemon_units " " velnor_daemon_units)

# The administrator's configuration file, every key commented with its default.
velnor_package_files(velnor etc/VELNOR ${VELNOR_SOURCE_ROOT}/packaging/velnor.conf)
# Starts, stops and reloads the service where systemd does not run (sysvinit, containers).
velnor_package_files(velnor etc/init.d ${VELNOR_SOURCE_ROOT}/packaging/velnor.init RENAME velnor PROGRAM)

# The connector's machine registration: one file per class id whose first line names the
# server library (docs/automation-connector.md).
if(TARGET Velnor.Connector)
  set(velnor_connector_registration ${velnor_packaging}/{E40AF56A-1BF8-46D4-B796-8D90DC15F8E6})
  file(WRITE ${velnor_connector_registration} "/${velnor_install_folder}/libVelnor.Connector.so\n")
  velnor_package_files(velnor etc/VELNOR/com ${velnor_connector_registration})
endif()

# The console tools on everyone's PATH, with their manual pages, and the service's page,
# which its units name (gzip -n: the same bytes from every build).
function(velnor_package_manual component page)
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE ".*[.]([0-9])$" "\\1" section ${name})
  file(MAKE_DIRECTORY ${velnor_packaging}/man)
  execute_process(COMMAND gzip -9nc ${VELNOR_SOURCE_ROOT}/packaging/man/${name}
    OUTPUT_FILE ${velnor_packaging}/man/${name}.gz COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VELNOR_SOURCE_ROOT}/packaging/man/${name})
  install(FILES ${velnor_packaging}/man/${name}.gz DESTINATION usr/share/man/man${section}
    COMPONENT ${component})
endfunction()
foreach(tool velnor-scan Velnor.Connector.Cli velnor-service-client)
  if(TARGET ${tool})
    file(MAKE_DIRECTORY ${velnor_packaging}/bin)
    file(CREATE_LINK /${velnor_install_folder}/${tool} ${velnor_packaging}/bin/${tool} SYMBOLIC)
    install(FILES ${velnor_packaging}/bin/${tool} DESTINATION usr/bin COMPONENT velnor)
    velnor_package_manual(velnor ${tool}.1)
  endif()
endforeach()
velnor_package_manual(velnor velnor.8)

# ---- velnor-desktop ----------------------------------------------------------------------
# The desktop's files: the tray's autostart entry; the mail checker of every user session,
# a systemd user unit the postinst enables for all users (deb-systemd-helper --user: its
# link in /etc/systemd/user/default.target.wants is the administrator's to remove, and an
# upgrade keeps it removed) and an autostart entry for sessions without a user systemd
# (plugins/mail/session); the file managers' actions
# (Dolphin, Nemo, Caja; GNOME Files through an extension python3-nautilus loads, Thunar
# through a custom action Velnor.ShellExtension --add-thunar-action copies into the user's
# uca.xml from beside the program); the help pages the main window links to.
velnor_package_files(desktop etc/xdg/autostart ${VELNOR_SOURCE_ROOT}/tray/resources/velnor-tray.desktop)
# The main window in the desktop's menu, with the suite's own icon.
velnor_package_files(desktop usr/share/applications ${VELNOR_SOURCE_ROOT}/packaging/desktop/velnor-gui.desktop)
velnor_package_files(desktop usr/share/icons/hicolor/scalable/apps ${VELNOR_SOURCE_ROOT}/packaging/desktop/velnor.svg)
velnor_package_files(desktop usr/lib/systemd/user ${VELNOR_SOURCE_ROOT}/plugins/mail/session/velnor-mail.service)
velnor_package_files(desktop etc/xdg/autostart ${VELNOR_SOURCE_ROOT}/plugins/mail/session/velnor-mail.desktop)
velnor_package_files(desktop usr/share/kio/servicemenus ${VELNOR_SOURCE_ROOT}/plugins/shell/actions/velnor-scan.desktop)
velnor_package_files(desktop usr/share/nemo/actions ${VELNOR_SOURCE_ROOT}/plugins/shell/actions/velnor-scan.nemo_action)
velnor_package_files(desktop usr/share/file-manager/actions
  ${VELNOR_SOURCE_ROOT}/plugins/shell/actions/velnor-scan-caja.desktop RENAME velnor-scan.desktop)
velnor_package_files(desktop usr/share/nautilus-python/extensions
  ${VELNOR_SOURCE_ROOT}/plugins/shell/actions/velnor-scan-nautilus.py RENAME velnor-scan.py)
velnor_package_files(desktop ${velnor_install_folder} ${VELNOR_SOURCE_ROOT}/plugins/shell/actions/velnor-scan.uca.xml)
file(GLOB velnor_help_pages ${VELNOR_SOURCE_ROOT}/gui/resources/doc/*.html)
velnor_package_files(desktop ${velnor_install_folder}/doc ${velnor_help_pages})

# ---- Both --------------------------------------------------------------------------------

# Each package's copyright and changelog (gzip -n: the same bytes from every build), and its
# lintian overrides: the tags the packages keep, with their reasons.
configure_file(${velnor_debian}/changelog.in ${velnor_packaging}/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${velnor_packaging}/changelog
  OUTPUT_FILE ${velnor_packaging}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
foreach(component velnor desktop)
  set(package velnor)
  if(component STREQUAL desktop)
    set(package velnor-desktop)
  endif()
  install(FILES ${velnor_debian}/copyright ${velnor_packaging}/changelog.gz
    DESTINATION usr/share/doc/${package} COMPONENT ${component})
  install(FILES ${VELNOR_SOURCE_ROOT}/packaging/lintian/${package}
    DESTINATION usr/share/lintian/overrides COMPONENT ${component})
endforeach()

# The maintainer scripts, given the units to enable, and the conffiles.
set(velnor_control_velnor "")
set(velnor_control_desktop "")
foreach(component velnor desktop)
  set(package velnor)
  if(component STREQUAL desktop)
    set(package velnor-desktop)
  endif()
  file(GLOB scripts ${velnor_debian}/${package}/*.in)
  foreach(script IN LISTS scripts)
    get_filename_component(name ${script} NAME_WE)
    configure_file(${script} ${velnor_packaging}/${package}/${name} @ONLY
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    list(APPEND velnor_control_${component} ${velnor_packaging}/${package}/${name})
  endforeach()
  get_property(conffiles GLOBAL PROPERTY VELNOR_CONFFILES_${component})
  if(conffiles)
    list(JOIN conffiles "\n" lines)
    file(WRITE ${velnor_packaging}/${package}/conffiles "${lines}\n")
    list(APPEND velnor_control_${component} ${velnor_packaging}/${package}/conffiles)
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velnor)
set(CPACK_PACKAGE_VERSION ${VELNOR_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "${VELNOR_PACKAGE_MAINTAINER}")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL velnor desktop)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_VELNOR_PACKAGE_NAME velnor)
set(CPACK_DEBIAN_VELNOR_DESCRIPTION "endpoint protection service with its scan engine and console tools
The Velnor protection service with its signature engine, its file,
network and process filter daemons, the command-line tools (velnor-scan,
Velnor.Connector.Cli, velnor-service-client), the automation connector
and the setup tools. Members of the group velnor administer it. It needs
no desktop: velnor-desktop adds the windows and the tray agent.")
set(CPACK_DEBIAN_VELNOR_PACKAGE_DEPENDS "adduser, iptables, p7zip-full")
set(CPACK_DEBIAN_VELNOR_PACKAGE_CONTROL_EXTRA ${velnor_control_velnor})

set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME velnor-desktop)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION x11)
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION "desktop programs of the Velnor endpoint protection suite
The main window Velnor.Gui, the tray agent with its autostart entry,
the file-manager actions (Dolphin, Nemo, Caja, GNOME Files, Thunar), the
mail checker Velnor.OutlookAddin with its user unit and autostart entry,
and the offline help pages.")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "velnor (= ${VELNOR_PACKAGE_VERSION})")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_CONTROL_EXTRA ${velnor_control_desktop})

set(CPACK_STRIP_FILES ON)
# The packages' member times, and those of the archives in them, are the build's moment
# (SOURCE_DATE_EPOCH, else the last commit's time) whenever cpack runs, unless its caller
# names another: two builds of the same source give the same package files
# (cmake/VelnorCPackOptions.cmake, which cpack reads as it starts).
set(CPACK_VELNOR_BUILD_EPOCH ${VELNOR_BUILD_EPOCH})
set(CPACK_PROJECT_CONFIG_FILE ${VELNOR_SOURCE_ROOT}/cmake/VelnorCPackOptions.cmake)
# The packages list no /opt of their own (cmake/VelnorDebSharedFolders.cmake).
set(CPACK_POST_BUILD_SCRIPTS ${VELNOR_SOURCE_ROOT}/cmake/VelnorDebSharedFolders.cmake)
set(CPACK_PACKAGING_INSTALL_PREFIX /)
include(CPack)
