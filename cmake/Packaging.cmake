include(GNUInstallDirs)
# Installing and packaging build what they install, never the tests:
# `make install` and `make package` build the target veska_installed.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
add_custom_target(veska_installed)
add_dependencies(veska_installed veska)
# Two components: `program`, the program and its manual page, which is all
# that `make install` installs; and `pipeline`, the unattended pipeline
# with its units, spool and settings, which only the Debian package holds,
# at the paths Debian gives them whatever the prefix.
install(TARGETS veska RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)

# The manual pages, compressed as Debian installs manual pages when gzip is
# at hand (man reads either form).
find_program(GZIP_PROGRAM gzip)
function(veska_manpage page section component)
  set(source ${PROJECT_SOURCE_DIR}/doc/${page})
  if(GZIP_PROGRAM)
    set(gz ${PROJECT_BINARY_DIR}/${page}.gz)
    add_custom_command(
      OUTPUT ${gz}
      COMMAND ${GZIP_PROGRAM} -9 -n -c ${source} > ${gz}
      DEPENDS ${source}
      COMMENT "Compressing the manual page ${page}"
      VERBATIM)
    string(REPLACE "." "_" target ${page})
    add_custom_target(manpage_${target} ALL DEPENDS ${gz})
    add_dependencies(veska_installed manpage_${target})
    set(source ${gz})
  endif()
  install(FILES ${source} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
          COMPONENT ${component})
endfunction()
veska_manpage(veska.1 1 program)
veska_manpage(veska-feed.8 8 pipeline)
veska_manpage(veska-enqueue.8 8 pipeline)

# The pipeline. The commands are run by the service and by the feed, not by
# users: /usr/sbin. The units are installed but not enabled (the postinst
# leaves that to the administrator); the spool comes from the tmpfiles.d
# file, made at installation; the wanted list, shipped empty, the logrotate
# file and the cron.d line are conffiles, kept across upgrades.
set(VESKA_PIPELINE ${PROJECT_SOURCE_DIR}/examples/unattended)
install(PROGRAMS ${VESKA_PIPELINE}/veska-feed ${VESKA_PIPELINE}/veska-enqueue
  DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT pipeline)
install(FILES ${VESKA_PIPELINE}/veska.service ${VESKA_PIPELINE}/veska.timer
  DESTINATION /lib/systemd/system COMPONENT pipeline)
install(FILES ${VESKA_PIPELINE}/veska.tmpfiles DESTINATION lib/tmpfiles.d
  RENAME veska.conf COMPONENT pipeline)
install(FILES ${VESKA_PIPELINE}/veska.logrotate DESTINATION /etc/logrotate.d
  RENAME veska COMPONENT pipeline)
install(FILES ${VESKA_PIPELINE}/veska.cron DESTINATION /etc/cron.d
  RENAME veska COMPONENT pipeline)
file(WRITE ${PROJECT_BINARY_DIR}/wanted.txt "")
install(FILES ${PROJECT_BINARY_DIR}/wanted.txt DESTINATION /etc/veska COMPONENT pipeline)

# The sample lists a site starts from, under /usr/share/doc/veska/examples.
set(VESKA_EXAMPLES ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES examples/wanted.txt examples/VSK-INCL.TXT DESTINATION ${VESKA_EXAMPLES}
  COMPONENT pipeline)
install(FILES doc/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT pipeline)

# The Debian package: `make package` (cpack -G DEB in the build directory)
# gives veska_<version>-<release>_<arch>.deb with both components, the
# copyright file, the Debian changelog and the maintainer scripts.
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
# The pipeline's files under /etc and /lib are placed by absolute paths.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)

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
time-stamped activity log.
.
The package also installs an unattended pipeline into the local news
server: veska-enqueue stores incoming batches in /var/spool/veska, and
veska-feed, run by veska.timer (not enabled until the administrator
writes /etc/veska/wanted.txt) or by cron, filters them and hands the
wanted articles to rnews.")
find_program(DPKG_SHLIBDEPS_PROGRAM dpkg-shlibdeps)
if(DPKG_SHLIBDEPS_PROGRAM)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, libarchive13, zlib1g, libbz2-1.0, liblzma5, libzstd1")
endif()

# The pipeline hands its outputs to a news server's rnews.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "inn2 | news-transport-system, logrotate")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/doc/debian/conffiles
  ${PROJECT_SOURCE_DIR}/doc/debian/postinst ${PROJECT_SOURCE_DIR}/doc/debian/prerm
  ${PROJECT_SOURCE_DIR}/doc/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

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
  add_dependencies(veska_installed veska_changelog)
  install(FILES ${PROJECT_BINARY_DIR}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
          COMPONENT pipeline)
else()
  install(FILES ${PROJECT_BINARY_DIR}/changelog.Debian DESTINATION ${CMAKE_INSTALL_DOCDIR}
          COMPONENT pipeline)
endif()

include(CPack)
