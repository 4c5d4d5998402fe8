# Installing (`cmake --install`) and the Debian package (`cpack -G DEB`).
#
# <prefix>/bin/lumitone, its resources in <prefix>/lib/lumitone (they hold the
# music module's native Java runtime, so not under share/), the desktop entry that
# also handles "lumitone:" links, the icon in the hicolor theme as SVG and at the
# usual PNG sizes, and the AppStream metadata.

install(TARGETS lumitone RUNTIME DESTINATION bin)
install(DIRECTORY ${LUMI_RESOURCES}/ DESTINATION lib/lumitone USE_SOURCE_PERMISSIONS PATTERN ".stamp" EXCLUDE)
# The Java runtime's programs and libraries come from the JDK with their symbols;
# installed copies are stripped as Debian's own packages are.
install(CODE "
  file(GLOB_RECURSE lumi_runtime_files \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/lumitone/runtime/*\")
  foreach(file \${lumi_runtime_files})
    if(NOT IS_SYMLINK \"\${file}\")
      file(READ \"\${file}\" magic LIMIT 4 HEX)
      if(magic STREQUAL \"7f454c46\")
        execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded --remove-section=.comment --remove-section=.note \"\${file}\")
      endif()
    endif()
  endforeach()")
install(FILES ${CMAKE_SOURCE_DIR}/data/org.lumitone.Lumitone.desktop DESTINATION share/applications)
install(FILES ${CMAKE_SOURCE_DIR}/data/org.lumitone.Lumitone.metainfo.xml DESTINATION share/metainfo)
install(FILES ${CMAKE_SOURCE_DIR}/data/lumitone.svg DESTINATION share/icons/hicolor/scalable/apps)

find_program(LUMI_RSVG rsvg-convert REQUIRED)
set(LUMI_ICON_SIZES 16 24 32 48 64 128 256 512)
set(LUMI_ICONS)
foreach(size ${LUMI_ICON_SIZES})
  set(icon ${CMAKE_BINARY_DIR}/icons/${size}x${size}/lumitone.png)
  add_custom_command(
    OUTPUT ${icon}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${size}x${size}
    COMMAND ${LUMI_RSVG} -w ${size} -h ${size} -o ${icon} ${CMAKE_SOURCE_DIR}/data/lumitone.svg
    DEPENDS ${CMAKE_SOURCE_DIR}/data/lumitone.svg
    COMMENT "Drawing the ${size}x${size} icon"
    VERBATIM)
  list(APPEND LUMI_ICONS ${icon})
  install(FILES ${icon} DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()

# The package's documents: its copyright and its changelog, compressed as Debian wants.
set(LUMI_CHANGELOG ${CMAKE_BINARY_DIR}/package/changelog.gz)
add_custom_command(
  OUTPUT ${LUMI_CHANGELOG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package
  COMMAND sh -c "gzip -9nc '${CMAKE_SOURCE_DIR}/data/changelog' > '${LUMI_CHANGELOG}'"
  DEPENDS ${CMAKE_SOURCE_DIR}/data/changelog
  VERBATIM)
add_custom_target(install_files ALL DEPENDS ${LUMI_ICONS} ${LUMI_CHANGELOG})
install(FILES ${CMAKE_SOURCE_DIR}/data/copyright ${LUMI_CHANGELOG} DESTINATION share/doc/lumitone)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumitone)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Lumitone")
set(CPACK_PACKAGE_CONTACT "Lumitone developers <dev@lumitone.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop music player for your own music folders")
set(CPACK_PACKAGE_DESCRIPTION "Lumitone plays the music in your own folders: search, albums, artists,
playlists, synced lyrics, an equalizer, loudness levelling, fades, a sleep
timer and speed changes. Tracks can be kept for listening offline; media
keys, the desktop's media controls and a tray menu work with it.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://lumitone.app)
# Libraries the program links: computed by dpkg-shlibdeps from the ELF files. The
# music module's Java runtime finds its own libraries beside it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_BINARY_DIR}/_CPack_Packages/Linux/DEB/lumitone-${PROJECT_VERSION}-Linux/usr/lib/lumitone/runtime/lib")
# What is loaded at run time, which no linker records: GStreamer's decoders and
# output, and the tray's host is optional.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gstreamer1.0-plugins-good, gstreamer1.0-libav, gstreamer1.0-pulseaudio | gstreamer1.0-alsa")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "gstreamer1.0-plugins-base")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
