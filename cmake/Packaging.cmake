# Installation as a desktop program (cmake --install <build> --prefix <dir>) and
# the Debian package (cpack -G DEB, see scripts/package).
#
# Installed tree, relative to the prefix:
#   bin/vorblin, bin/vorblin-render, bin/vorblin-monitor, bin/vorblin-web, bin/vorblin-publish
#   lib/systemd/system/vorblin-monitor@.service, share/vorblin/monitor/example.conf
#   lib/systemd/system/vorblin-web.service, share/vorblin/web/vorblin-web.default
#   lib/systemd/system/vorblin-publish.service, share/vorblin/publish/example.conf
#   share/applications/org.vorblin.Vorblin.desktop
#   share/icons/hicolor/<n>x<n>/apps/org.vorblin.Vorblin.png   n = 16 ... 256
#   share/metainfo/org.vorblin.Vorblin.metainfo.xml
#   share/man/man1/vorblin.1.gz, vorblin-render.1.gz, vorblin-monitor.1.gz, vorblin-web.1.gz, vorblin-publish.1.gz
#   share/doc/vorblin/copyright, changelog.gz
include(GNUInstallDirs)

set(VORBLIN_APP_ID org.vorblin.Vorblin)
set(_vorblin_pkg ${PROJECT_SOURCE_DIR}/packaging)
set(_vorblin_gen ${PROJECT_BINARY_DIR}/packaging)
# Debian's name for the documentation folder is the package's, not the project's.
set(_vorblin_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/vorblin)

# Directories made by the install are 755 whatever the umask, as a package needs.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The icon generator (not built by default; see packaging/icon/CMakeLists.txt).
add_subdirectory(packaging/icon)

# --- programs -----------------------------------------------------------------
install(TARGETS vorblin vorblin-render vorblin-monitor vorblin-web vorblin-publish RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# --- desktop integration ------------------------------------------------------
install(FILES ${_vorblin_pkg}/${VORBLIN_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
install(FILES ${_vorblin_pkg}/${VORBLIN_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/metainfo)
foreach(_size 16 32 64 128 256)
  install(FILES ${_vorblin_pkg}/icons/vorblin-${_size}.png
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/${_size}x${_size}/apps
          RENAME ${VORBLIN_APP_ID}.png)
endforeach()

# --- manual pages and Debian documentation, gzipped without time stamps --------
set(_vorblin_man_pages ${_vorblin_pkg}/vorblin.1 ${PROJECT_SOURCE_DIR}/doc/vorblin-render.1
    ${PROJECT_SOURCE_DIR}/doc/vorblin-monitor.1 ${PROJECT_SOURCE_DIR}/doc/vorblin-web.1
    ${PROJECT_SOURCE_DIR}/doc/vorblin-publish.1)
set(_vorblin_gzipped)
foreach(_source IN LISTS _vorblin_man_pages ITEMS ${_vorblin_pkg}/changelog)
  get_filename_component(_name ${_source} NAME)
  set(_output ${_vorblin_gen}/${_name}.gz)
  add_custom_command(
    OUTPUT ${_output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_vorblin_gen}
    COMMAND sh -c "gzip -9nc < \"$1\" > \"$2\"" sh ${_source} ${_output}
    DEPENDS ${_source}
    COMMENT "Compressing ${_name}"
    VERBATIM)
  list(APPEND _vorblin_gzipped ${_output})
  if(_name STREQUAL "changelog")
    install(FILES ${_output} DESTINATION ${_vorblin_docdir})
  else()
    install(FILES ${_output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()
add_custom_target(vorblin_packaging_files ALL DEPENDS ${_vorblin_gzipped})
install(FILES ${_vorblin_pkg}/copyright DESTINATION ${_vorblin_docdir})

# --- the recording service ----------------------------------------------------
# The template unit runs vorblin-monitor for /etc/vorblin/monitor/<name>.conf
# as the system user vorblin. The package's maintainer scripts make the user
# (in group audio), /var/lib/vorblin and /etc/vorblin/monitor/example.conf,
# which is copied from share/vorblin/monitor once and never overwritten.
install(FILES ${_vorblin_pkg}/monitor/vorblin-monitor@.service
        DESTINATION lib/systemd/system)
install(FILES ${_vorblin_pkg}/monitor/example.conf
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/vorblin/monitor)

# --- the web view -------------------------------------------------------------
# vorblin-web.service serves /var/lib/vorblin as the system user vorblin-web
# (in group vorblin, read-only); the maintainer scripts make the user and
# /etc/default/vorblin-web from share/vorblin/web once.
install(FILES ${_vorblin_pkg}/web/vorblin-web.service DESTINATION lib/systemd/system)
install(FILES ${_vorblin_pkg}/web/vorblin-web.default DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/vorblin/web)

# --- the publisher --------------------------------------------------------------
# One service for every colony under /var/lib/vorblin, as the system user
# vorblin-publish (made by the maintainer scripts), reading that folder only;
# /etc/vorblin/publish.conf (root:vorblin-publish, 0640) is copied from
# share/vorblin/publish once and never overwritten.
install(FILES ${_vorblin_pkg}/publish/vorblin-publish.service
        DESTINATION lib/systemd/system)
install(FILES ${_vorblin_pkg}/publish/example.conf
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/vorblin/publish)

# --- Debian package -----------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorblin)
set(CPACK_PACKAGE_VENDOR "Vorblin developers")
set(CPACK_PACKAGE_CONTACT "Vorblin developers <vorblin@users.noreply.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "live audio spectrograph for beehives")
# Lines of at most 80 characters; CPack indents them for the control file.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Vorblin is a live audio spectrograph for beekeepers and bee researchers."
  "With a microphone in the hive, it shows the colony's sound as it comes in:"
  "an oscillogram of the recorded signal, a bar spectrum and a scrolling"
  "spectrogram with frequency and time scales and a colour bar."
  ""
  "The sensitivity and the sampling rate can be set, the colony's number can be"
  "stamped onto the spectrogram, and the spectrogram can be saved as a BMP"
  "picture. The user interface is in Czech. The command-line program"
  "vorblin-render draws the same pictures from recorded audio files, and the"
  "service vorblin-monitor records a colony unattended, with band levels and a"
  "daily timeline; vorblin-web shows every colony's recordings, levels and live"
  "spectrogram in a web browser; vorblin-publish sends the band levels, events"
  "and status on to MQTT (with Home Assistant discovery), InfluxDB and"
  "notifications.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)          # vorblin_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Libraries from dpkg-shlibdeps, plus what is loaded without being linked: the
# fonts that the text on the pictures is drawn in.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-dejavu-core, adduser")
# Qt's translations of its own dialogs (the save dialog, the standard
# buttons), loaded for the user's language when present.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_vorblin_pkg}/monitor/postinst ${_vorblin_pkg}/monitor/prerm ${_vorblin_pkg}/monitor/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git" "/build[^/]*/" "/out/")
include(CPack)
