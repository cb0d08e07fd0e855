# Installation (`cmake --install`) and the Debian package (`cpack`, or the `package` target).

# The simulator ships with the programs: it is how people try twintap without cables.
install(TARGETS linksim RUNTIME DESTINATION bin)

# Man pages and the changelog go in compressed with gzip -9n, as Debian wants them: best
# compression, and no name or time stamp, so that the package is the same on every build.
set(packaging_dir ${CMAKE_BINARY_DIR}/packaging)
set(packaging_compressed)
function(packaging_gzip source name)
  set(out ${packaging_dir}/${name})
  add_custom_command(
    OUTPUT ${out}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${out}
    COMMAND gzip -9nf ${out}
    DEPENDS ${source}
    COMMENT "Compressing ${name}"
    VERBATIM)
  set(packaging_compressed ${packaging_compressed} ${out}.gz PARENT_SCOPE)
endfunction()

set(man_pages_gz)
foreach(name linksim.1 tapcap.1 tapdump.1 tapshow.1 twintap.1)
  packaging_gzip(${CMAKE_SOURCE_DIR}/man/${name} ${name})
  list(APPEND man_pages_gz ${packaging_dir}/${name}.gz)
endforeach()
# A version without a Debian revision makes this a native package, whose changelog is
# changelog.gz.
packaging_gzip(${CMAKE_SOURCE_DIR}/packaging/changelog changelog)
add_custom_target(packaging_files ALL DEPENDS ${packaging_compressed})

install(FILES ${man_pages_gz} DESTINATION share/man/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/CONTRIBUTING.md
              ${CMAKE_SOURCE_DIR}/packaging/copyright ${packaging_dir}/changelog.gz
        DESTINATION share/doc/twintap)
# tapcap as a service: the unit, and an example of the configuration file it reads.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/tapcap@.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/tapcap.conf DESTINATION share/doc/twintap/examples)
# What the README links to, where it links to it.
install(FILES ${CMAKE_SOURCE_DIR}/docs/building.md ${CMAKE_SOURCE_DIR}/docs/design.md
              ${CMAKE_SOURCE_DIR}/docs/performance.md ${CMAKE_SOURCE_DIR}/docs/live-screen.svg
        DESTINATION share/doc/twintap/docs)

# Wireshark's global folders, as its Debian package has them (tshark -G folders): tapcap as a
# capture source in the extcap folder, a link to the program; the Lua plugin that gives each
# packet the time since its line's previous one; the profile for journals (wireshark -C serial).
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(wireshark_lib lib/${CMAKE_LIBRARY_ARCHITECTURE}/wireshark)
else()
  set(wireshark_lib lib/wireshark)
endif()
file(RELATIVE_PATH extcap_to_bin /usr/${wireshark_lib}/extcap /usr/bin)
file(MAKE_DIRECTORY ${packaging_dir})
file(CREATE_LINK ${extcap_to_bin}/tapcap ${packaging_dir}/tapcap SYMBOLIC)
install(FILES ${packaging_dir}/tapcap DESTINATION ${wireshark_lib}/extcap)
install(FILES ${CMAKE_SOURCE_DIR}/wireshark/tapline.lua DESTINATION ${wireshark_lib}/plugins)
install(FILES ${CMAKE_SOURCE_DIR}/wireshark/profiles/serial/colorfilters
              ${CMAKE_SOURCE_DIR}/wireshark/profiles/serial/preferences
              ${CMAKE_SOURCE_DIR}/wireshark/profiles/serial/user_dlts
        DESTINATION share/wireshark/profiles/serial)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME twintap)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "twintap developers <twintap@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "passive two-line serial monitor")
set(CPACK_PACKAGE_DESCRIPTION
    "twintap listens on two serial ports at once, each wired to the receive
input of one direction of an RS-232 link (a Y-cable or a tap), and shows
both directions live on an 80x25 colour text screen: line 1 on blue,
line 2 on red, control characters in caret notation. On F10 it writes
what it showed to a capture file of tagged bytes.
.
tapshow shows such a capture file a screenful at a time, or writes it
as text. tapdump lists a capture as text for grep and diff, each line's
characters gathered into lines of their own, in the order they came.
tapcap records any number of serial lines without a screen into one
pcapng journal or a ring of files, for a service or a script; a systemd
unit runs it from a configuration file.
linksim simulates a monitored link on two pseudo-terminals, to try them
without cables.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends comes from the binaries themselves where dpkg-shlibdeps (dpkg-dev) and file are
# there; otherwise it is the libraries that they link.
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(FILE_PROGRAM file)
if(DPKG_SHLIBDEPS AND FILE_PROGRAM)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6, libtinfo6")
endif()
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "\\\\.cap$")
include(CPack)

# The package checks: man pages, the installed tree, the .deb with lintian. A sanitizer build
# makes no package worth checking.
if(TWINTAP_TESTS AND TWINTAP_SANITIZE STREQUAL "")
  foreach(check man install deb)
    add_test(NAME package.${check}
             COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-package ${check} ${CMAKE_BINARY_DIR})
    # 77: a tool that the check needs is not installed (scripts/install-deps test brings it).
    set_tests_properties(package.${check} PROPERTIES LABELS package SKIP_RETURN_CODE 77
                                                     TIMEOUT 600)
  endforeach()
endif()
