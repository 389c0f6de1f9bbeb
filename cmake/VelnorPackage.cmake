# The Debian package "velnor", made by CPack from a build: `cpack -G DEB` in the build
# folder writes velnor_<version>_<arch>.deb there. Everything the suite runs goes into the
# install folder /opt/VELNOR/Granite (programs, libraries, the bundled signature set);
# outside it only the autostart entries of the tray and the mail checker, the mail checker's
# user unit, the file managers' action files and the connector's machine registration. The
# service's units, the data folder and the service's start are the maintainer scripts'
# (packaging/debian): postinst runs Velnor.Service.Installer, prerm
# the uninstaller, and postrm's purge deletes the data folder.
#
# A package for users comes from a build without tests (-DVELNOR_BUILD_TESTS=OFF), which
# compiles in no test hook.
# Destinations are relative to the packaging prefix "/" (a plain `cmake --install` puts the
# same tree under its prefix).
set(velnor_install_folder opt/VELNOR/Granite)

# The programs find nothing of their own through the loader but the engine, the resource
# libraries and the connector, which they load from their own folder by absolute path.
set(velnor_package_programs
  Velnor.Windows.Service velnor-service-runner velnor-service-client
  Velnor.Service.Installer Velnor.Windows.Uninstaller
  Velnor.Gui Velnor.Gui.SystemTray Velnor.Connector.Cli Velnor.OutlookAddin
  Velnor.ShellExtension velnor-scan
  ${VELNOR_SUITE_DAEMONS})
set(velnor_package_libraries umbrane Velnor.Gui.Resource Velnor.Gui.SystemTray.Resource Velnor.Connector)
foreach(target IN LISTS velnor_package_programs velnor_package_libraries)
  if(TARGET ${target})
    install(TARGETS ${target} RUNTIME DESTINATION ${velnor_install_folder}
      LIBRARY DESTINATION ${velnor_install_folder} COMPONENT velnor)
  endif()
endforeach()

# The bundled signature set, copied into the data folder by the service installer.
if(TARGET velnor_default_signatures)
  install(DIRECTORY ${CMAKE_BINARY_DIR}/signatures/ DESTINATION ${velnor_install_folder}/Signatures
    FILE_PERMISSIONS OWNER_READ GROUP_READ WORLD_READ FILES_MATCHING PATTERN "*.cdb")
endif()

install(FILES ${VELNOR_SOURCE_ROOT}/tray/resources/velnor-tray.desktop DESTINATION etc/xdg/autostart)
# The mail checker of every user session: a systemd user unit, enabled for all users by its
# link in /etc/systemd/user/default.target.wants, and an autostart entry for sessions
# without a user systemd (plugins/mail/session).
install(FILES ${VELNOR_SOURCE_ROOT}/plugins/mail/session/velnor-mail.service
  DESTINATION usr/lib/systemd/user)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging/user-wants)
file(CREATE_LINK /usr/lib/systemd/user/velnor-mail.service
  ${CMAKE_BINARY_DIR}/packaging/user-wants/velnor-mail.service SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/packaging/user-wants/velnor-mail.service
  DESTINATION etc/systemd/user/default.target.wants)
install(FILES ${VELNOR_SOURCE_ROOT}/plugins/mail/session/velnor-mail.desktop
  DESTINATION etc/xdg/autostart)
install(FILES ${VELNOR_SOURCE_ROOT}/plugins/shell/actions/velnor-scan.desktop
  DESTINATION usr/share/kio/servicemenus)
install(FILES ${VELNOR_SOURCE_ROOT}/plugins/shell/actions/velnor-scan.nemo_action
  DESTINATION usr/share/nemo/actions)
install(FILES ${VELNOR_SOURCE_ROOT}/plugins/shell/actions/velnor-scan-caja.desktop
  DESTINATION usr/share/file-manager/actions RENAME velnor-scan.desktop)
# GNOME Files takes the item from an extension that python3-nautilus loads; Thunar from a
# custom action that Velnor.ShellExtension --add-thunar-action copies into the user's
# uca.xml, read from beside the program.
install(FILES ${VELNOR_SOURCE_ROOT}/plugins/shell/actions/velnor-scan-nautilus.py
  DESTINATION usr/share/nautilus-python/extensions RENAME velnor-scan.py)
install(FILES ${VELNOR_SOURCE_ROOT}/plugins/shell/actions/velnor-scan.uca.xml
  DESTINATION ${velnor_install_folder})

# The connector's machine registration: one file per class id whose first line names the
# server library (docs/automation-connector.md).
if(TARGET Velnor.Connector)
  set(velnor_connector_registration ${CMAKE_BINARY_DIR}/packaging/{E40AF56A-1BF8-46D4-B796-8D90DC15F8E6})
  file(WRITE ${velnor_connector_registration} "/${velnor_install_folder}/libVelnor.Connector.so\n")
  install(FILES ${velnor_connector_registration} DESTINATION etc/VELNOR/com)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velnor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Velnor developers <velnor@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Velnor endpoint protection suite")
set(CPACK_PACKAGE_DESCRIPTION "The protection service with its signature engine and driver daemons, the tray agent, the main window, the automation connector, the mail and file-manager plug-ins, and the setup tools.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "iptables, p7zip-full")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${VELNOR_SOURCE_ROOT}/packaging/debian/postinst
  ${VELNOR_SOURCE_ROOT}/packaging/debian/prerm
  ${VELNOR_SOURCE_ROOT}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /)
include(CPack)
