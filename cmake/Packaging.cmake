include(GNUInstallDirs)
install(TARGETS veska RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual page, compressed as Debian installs manual pages when gzip is
# at hand (man reads either form).
set(VESKA_MANPAGE ${PROJECT_SOURCE_DIR}/doc/veska.1)
find_program(GZIP_PROGRAM gzip)
if(GZIP_PROGRAM)
  set(VESKA_MANPAGE_GZ ${PROJECT_BINARY_DIR}/veska.1.gz)
  add_custom_command(
    OUTPUT ${VESKA_MANPAGE_GZ}
    COMMAND ${GZIP_PROGRAM} -9 -n -c ${VESKA_MANPAGE} > ${VESKA_MANPAGE_GZ}
    DEPENDS ${VESKA_MANPAGE}
    COMMENT "Compressing the manual page"
    VERBATIM)
  add_custom_target(veska_manpage ALL DEPENDS ${VESKA_MANPAGE_GZ})
  install(FILES ${VESKA_MANPAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  install(FILES ${VESKA_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The examples a site starts from: the unattended pipeline (scripts, units,
# crontab line, tmpfiles.d and logrotate lines) and the two sample lists,
# under /usr/share/doc/veska/examples.
set(VESKA_EXAMPLES ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES examples/wanted.txt examples/VSK-INCL.TXT DESTINATION ${VESKA_EXAMPLES})
install(PROGRAMS examples/unattended/veska-feed examples/unattended/veska-enqueue
  DESTINATION ${VESKA_EXAMPLES}/unattended)
install(FILES examples/unattended/veska.service examples/unattended/veska.timer
  examples/unattended/crontab examples/unattended/veska.tmpfiles
  examples/unattended/veska.logrotate
  DESTINATION ${VESKA_EXAMPLES}/unattended)
install(FILES doc/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package: `make package` (cpack -G DEB in the build directory)
# gives veska_<version>-<release>_<arch>.deb with the binary, the manual
# page, the examples, the copyright file and the Debian changelog.
set(CPACK_GENERATOR DEB)
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME veska)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the veska developers")
set(VESKA_MAINTAINER "veska developers <veska@example.org>"
  CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${VESKA_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "news batch filter by newsgroup")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME veska)
# The Debian revision of the package, counted apart from the program's
# version; with it the package is not native, and its changelog is
# changelog.Debian.gz.
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION news)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "veska reads every news batch file (\"#! rnews\" batches, *.bag) of an
input directory and writes, under the same name in an output directory,
only the articles whose Newsgroups header names a wanted newsgroup.
An optional list of header types trims the copied heads and rewrites
each article's byte count to match. Every run is recorded in a
time-stamped activity log.")
find_program(DPKG_SHLIBDEPS_PROGRAM dpkg-shlibdeps)
if(DPKG_SHLIBDEPS_PROGRAM)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, libarchive13, zlib1g, libbz2-1.0, liblzma5, libzstd1")
endif()


# The Debian changelog, its version and maintainer those of the package.
configure_file(doc/debian/changelog.in ${PROJECT_BINARY_DIR}/changelog.Debian @ONLY)
if(GZIP_PROGRAM)
  add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/changelog.Debian.gz
    COMMAND ${GZIP_PROGRAM} -9 -n -c ${PROJECT_BINARY_DIR}/changelog.Debian
            > ${PROJECT_BINARY_DIR}/changelog.Debian.gz
    DEPENDS ${PROJECT_BINARY_DIR}/changelog.Debian
    VERBATIM)
  add_custom_target(veska_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.Debian.gz)
  install(FILES ${PROJECT_BINARY_DIR}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  install(FILES ${PROJECT_BINARY_DIR}/changelog.Debian DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

include(CPack)
