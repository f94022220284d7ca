# Install rules and the Debian package (`make package` runs cpack in build/):
# quorvel and docstore in /usr/bin, their manual pages, the worked examples,
# the licence as the package's copyright file, and the README. Every rule
# below names what it installs and puts it in the component "quorvel", and
# CPack installs that component alone, so nothing from the tests, benches or
# the fuzz sub-build can end up in the package, even if an install rule is
# added for them one day.
#
# `cmake --install` and cpack do not build anything first
# (CMAKE_SKIP_INSTALL_ALL_DEPENDENCY): they package what the last build made.
# `make package` builds before it packages; the package test runs after the
# build of `make test`, and must not start a build of its own in a build
# tree that others may be building in.

# project() carries no version: the package's is set here.
if(PROJECT_VERSION)
  set(QUORVEL_PACKAGE_VERSION ${PROJECT_VERSION})
else()
  set(QUORVEL_PACKAGE_VERSION 0.18.0)
endif()
set(QUORVEL_PACKAGE_PREFIX /usr)
set(QUORVEL_DOC_DIR share/doc/quorvel)

# --- Manual pages -----------------------------------------------------------
# quorvel(1) is generated from the help texts `quorvel help` prints, and
# docstore(1) from what `docstore --help` prints, whenever those change
# (scripts/make-manpage.py says how). They are compressed with gzip -9n,
# which leaves out the file name and time, so the same page gives the same
# bytes in every build.
set(QUORVEL_PYTHON /usr/bin/python3 CACHE FILEPATH "Python interpreter for the black-box tests")
find_program(QUORVEL_GZIP gzip REQUIRED)
set(man_dir ${CMAKE_BINARY_DIR}/man)
set(make_manpage ${PROJECT_SOURCE_DIR}/scripts/make-manpage.py)
set(help_texts ${PROJECT_SOURCE_DIR}/server/cli/texts/description.txt
               ${PROJECT_SOURCE_DIR}/server/cli/texts/options.txt)

add_custom_command(
  OUTPUT ${man_dir}/quorvel.1.gz
  BYPRODUCTS ${man_dir}/quorvel.1
  COMMAND ${CMAKE_COMMAND} -E make_directory ${man_dir}
  COMMAND ${QUORVEL_PYTHON} ${make_manpage} quorvel
          --description ${PROJECT_SOURCE_DIR}/server/cli/texts/description.txt
          --options ${PROJECT_SOURCE_DIR}/server/cli/texts/options.txt
          --version ${QUORVEL_PACKAGE_VERSION} --see-also "docstore(1)"
          --examples-dir ${QUORVEL_PACKAGE_PREFIX}/${QUORVEL_DOC_DIR}/examples/
          --out ${man_dir}/quorvel.1
  COMMAND ${QUORVEL_GZIP} -9nkf ${man_dir}/quorvel.1
  DEPENDS ${help_texts} ${make_manpage}
  COMMENT "Writing the manual page quorvel(1) from the help texts"
  VERBATIM)

add_custom_command(
  OUTPUT ${man_dir}/docstore.1.gz
  BYPRODUCTS ${man_dir}/docstore.1
  COMMAND ${CMAKE_COMMAND} -E make_directory ${man_dir}
  COMMAND ${QUORVEL_PYTHON} ${make_manpage} docstore --program $<TARGET_FILE:docstore_tool>
          --version ${QUORVEL_PACKAGE_VERSION} --see-also "quorvel(1)" --out ${man_dir}/docstore.1
  COMMAND ${QUORVEL_GZIP} -9nkf ${man_dir}/docstore.1
  DEPENDS docstore_tool ${make_manpage}
  COMMENT "Writing the manual page docstore(1) from docstore --help"
  VERBATIM)

add_custom_target(manpages ALL DEPENDS ${man_dir}/quorvel.1.gz ${man_dir}/docstore.1.gz)

# --- Install rules ----------------------------------------------------------
install(TARGETS quorvel docstore_tool RUNTIME DESTINATION bin COMPONENT quorvel)
install(FILES ${man_dir}/quorvel.1.gz ${man_dir}/docstore.1.gz
        DESTINATION share/man/man1 COMPONENT quorvel)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/
        DESTINATION ${QUORVEL_DOC_DIR}/examples COMPONENT quorvel)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${QUORVEL_DOC_DIR} RENAME copyright COMPONENT quorvel)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${QUORVEL_DOC_DIR} COMPONENT quorvel)
install(FILES ${PROJECT_SOURCE_DIR}/docs/openapi.yaml DESTINATION ${QUORVEL_DOC_DIR}
        COMPONENT quorvel)
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# --- The Debian package -----------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};quorvel;quorvel;/")
set(CPACK_PACKAGING_INSTALL_PREFIX ${QUORVEL_PACKAGE_PREFIX})
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VERSION ${QUORVEL_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "quorvel developers <dev@quorvel.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "simulator of a device-enrollment service, for testing MDM servers")
# The long description, wrapped for the control file (CPack indents each line).
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "quorvel simulates OSKA, the web service through which an organisation hands"
  "its devices to a mobile-device-management (MDM) server: OAuth 1.0 sessions,"
  "device fetch and sync with cursors, device details, disown and enrollment"
  "profiles, scripted by JSON configuration files (canned errors, 429 periods"
  "with Retry-After, devices inserted and deleted on a schedule), with an event"
  "log of every request. The same executable is the server's control client."
  "The package also holds docstore, the shell of the document store the server"
  "keeps its data in.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
# Depends is worked out by dpkg-shlibdeps (Debian package dpkg-dev) from the
# libraries the executables link, with the lowest versions their symbols
# need. Without it CPack would write no Depends at all, so the list it gives
# on Debian 12 for the Release build is written out instead.
find_program(QUORVEL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QUORVEL_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  message(WARNING "dpkg-shlibdeps (Debian package dpkg-dev) is missing: the package's Depends "
                  "is a fixed list, right for a Release build on Debian 12")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libboost-json1.81.0 (>= 1.81.0), libc6 (>= 2.34), \
libgcc-s1 (>= 3.0), libssl3 (>= 3.0.0), libstdc++6 (>= 12)")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A source package (package_source) leaves out build trees and VCS data.
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/__pycache__/")
include(CPack)
