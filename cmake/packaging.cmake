# Install rules for two layouts, from the same build folder.
#
# Component "portable": one folder that holds the program and, beside it, all
# its data (what scripts/run.sh installs):
#   cmake --install build/release --component portable --prefix ~/Kestrune
# Components "kestrune" and "kestrune-sync-service": the layout of the Debian
# packages that scripts/package.sh builds with CPack: /usr/bin, the launcher
# entry, the icon, AppStream data, manual pages, and the sync service with its
# systemd unit.
#
# The packages come from CPack's DEB generator rather than dpkg-buildpackage:
# the install rules here are the single description of what goes where, and
# CPack packs them from the build folder the tests already use, so packaging
# compiles only the program entry once more. Dependencies still come from
# dpkg-shlibdeps. A debian/ folder would repeat the file lists and build steps
# in a second place and build everything a second time.

install(TARGETS kestrune RUNTIME DESTINATION . COMPONENT portable)

# The packaged program: the same program, told that its folder belongs to the
# package manager, so it keeps its data in the user's data folder even when
# root runs it. Built only for packaging (target kestrune_package_files).
add_executable(kestrune_system EXCLUDE_FROM_ALL src/main.cpp)
target_link_libraries(kestrune_system PRIVATE kestrune_workspace)
target_include_directories(kestrune_system PRIVATE ${PROJECT_BINARY_DIR}/generated)
target_compile_definitions(kestrune_system PRIVATE KESTRUNE_SYSTEM_INSTALL)
add_dependencies(kestrune_system kestrune_version)
qt_add_resources(kestrune_system kestrune_system_icon PREFIX /kestrune BASE dist/icons FILES dist/icons/kestrune.svg)
set_target_properties(kestrune_system PROPERTIES OUTPUT_NAME kestrune RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/system)

set(dist ${PROJECT_SOURCE_DIR}/dist)
set(gen ${PROJECT_BINARY_DIR}/dist)
set(program kestrune)
set(service kestrune-sync-service)

# Debian wants manual pages and changelogs compressed, without time stamps.
configure_file(${dist}/debian/changelog.in ${gen}/changelog @ONLY)
set(compressed)
foreach(source ${gen}/changelog ${dist}/man/kestrune.1 ${dist}/man/kestrune-sync-service.1)
  get_filename_component(name ${source} NAME)
  add_custom_command(OUTPUT ${gen}/${name}.gz
    COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${source} ${gen}/${name}.gz
    DEPENDS ${source} VERBATIM)
  list(APPEND compressed ${gen}/${name}.gz)
endforeach()
# Everything the packages hold: scripts/package.sh builds this, then runs cpack.
add_custom_target(kestrune_package_files DEPENDS ${compressed})
add_dependencies(kestrune_package_files kestrune_system kestrune-sync-service)

install(TARGETS kestrune_system RUNTIME DESTINATION usr/bin COMPONENT ${program})
install(FILES ${dist}/kestrune.desktop DESTINATION usr/share/applications COMPONENT ${program})
install(FILES ${dist}/icons/kestrune.svg DESTINATION usr/share/icons/hicolor/scalable/apps COMPONENT ${program})
install(FILES ${dist}/org.kestrune.kestrune.metainfo.xml DESTINATION usr/share/metainfo COMPONENT ${program})
install(FILES ${gen}/kestrune.1.gz DESTINATION usr/share/man/man1 COMPONENT ${program})

install(TARGETS kestrune-sync-service RUNTIME DESTINATION usr/bin COMPONENT ${service})
install(FILES ${dist}/systemd/kestrune-sync-service.service DESTINATION lib/systemd/system COMPONENT ${service})
install(FILES ${dist}/systemd/kestrune-sync-service.default DESTINATION etc/default
        RENAME kestrune-sync-service COMPONENT ${service})
install(FILES ${gen}/kestrune-sync-service.1.gz DESTINATION usr/share/man/man1 COMPONENT ${service})

foreach(component ${program} ${service})
  install(FILES ${dist}/debian/copyright ${gen}/changelog.gz
          DESTINATION usr/share/doc/${component} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrune)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Kestrune developers")
set(CPACK_PACKAGE_CONTACT "Kestrune developers <kestrune@example.org>")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
# The rules above name full paths from the root (usr/bin, etc/default, lib/systemd).
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${program} ${service})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_KESTRUNE_PACKAGE_NAME kestrune)
set(CPACK_COMPONENT_KESTRUNE_DESCRIPTION "network map with reachability monitoring and remote sessions
Kestrune is a desktop application (Russian interface) for the administrator
of a small or medium network: a network map with device nodes watched by
ping, SSH/RDP/VNC sessions with credentials from an encrypted keychain,
commands and scripts run on many nodes at once over SSH, a script library,
map export and profile sync with an HTTPS service.")
# Found by dpkg-shlibdeps: the linked libraries. Named here: what Qt loads as
# plugins (the SQLite driver) and the programs the application starts.
set(CPACK_DEBIAN_KESTRUNE_PACKAGE_DEPENDS "iputils-ping, libqt6sql6-sqlite")
set(CPACK_DEBIAN_KESTRUNE_PACKAGE_RECOMMENDS
    "openssh-client, sshpass, xterm | x-terminal-emulator, fonts-noto-color-emoji, qt6-translations-l10n")
set(CPACK_DEBIAN_KESTRUNE_PACKAGE_SUGGESTS
    "freerdp2-x11 | remmina | krdc, tigervnc-viewer | xtightvncviewer, kestrune-sync-service")

set(CPACK_DEBIAN_KESTRUNE-SYNC-SERVICE_PACKAGE_NAME kestrune-sync-service)
set(CPACK_COMPONENT_KESTRUNE-SYNC-SERVICE_DESCRIPTION "HTTPS service that keeps Kestrune's profile archives
The self-hosted sync service of Kestrune: it keeps one profile archive per
access token and speaks HTTPS only. The package installs a hardened systemd
unit that starts once a certificate is in place.")
# Qt's TLS backend loads OpenSSL at run time, so the linker does not see it.
set(CPACK_DEBIAN_KESTRUNE-SYNC-SERVICE_PACKAGE_DEPENDS "libssl3")
set(CPACK_DEBIAN_KESTRUNE-SYNC-SERVICE_PACKAGE_CONTROL_EXTRA
    ${dist}/debian/kestrune-sync-service/conffiles
    ${dist}/debian/kestrune-sync-service/postinst
    ${dist}/debian/kestrune-sync-service/prerm
    ${dist}/debian/kestrune-sync-service/postrm)

include(CPack)
