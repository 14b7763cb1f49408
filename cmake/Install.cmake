# Install rules and the Debian package. `cmake --install build [--prefix DIR]` lays out an
# install tree; `cpack -G DEB` (run in build/) makes a .deb of the same tree under /usr.
# quillmere-cli's own rules (program, man page, completion) are in cli/CMakeLists.txt.
include(GNUInstallDirs)

install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quillmere RENAME copyright)

if(QUILLMERE_GUI)
  install(TARGETS quillmere RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_BINARY_DIR}/app/quillmere.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # share/quillmere beside bin is also how the program knows it runs installed.
  install(FILES data/help/index.html DESTINATION ${CMAKE_INSTALL_DATADIR}/quillmere/help)
  install(FILES data/org.quillmere.Quillmere.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES data/org.quillmere.Quillmere.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  set(QUILLMERE_RELEASE_DATE 2026-12-13)  # of this version, for the metainfo's release
  configure_file(data/org.quillmere.Quillmere.metainfo.xml.in
                 ${PROJECT_BINARY_DIR}/data/org.quillmere.Quillmere.metainfo.xml @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/data/org.quillmere.Quillmere.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
endif()

set(CPACK_PACKAGE_NAME quillmere)
set(CPACK_PACKAGE_VENDOR "The Quillmere developers")
set(CPACK_PACKAGE_CONTACT "The Quillmere developers <quillmere@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remove duplicate lines from a text file")
set(CPACK_PACKAGE_DESCRIPTION
    "Quillmere removes duplicate lines from a text file and writes three result files: every\
 distinct line once, the lines that occur again and the lines that do not. It comes as a\
 small desktop program (quillmere) and a command-line one (quillmere-cli).")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries come from dpkg-shlibdeps; the rest is what the window needs to be read, and
# Qt's SVG plugin, which draws the program's icon (a plugin is no library dpkg-shlibdeps sees).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libqt6svg6, fonts-noto-cjk | fonts-wqy-microhei | fonts-wqy-zenhei")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-translations-l10n, xdg-utils")
include(CPack)
