# The Debian package: `cmake --build <dir> --target package` makes sablewirectl_<version>_<arch>.deb with
# the program, its shell completion in Debian's places, the manual page when the build makes one, and
# an example settings file.
include(GNUInstallDirs)

# Shell completion, generated from the built program's own command tree. A cross build runs the program
# under its emulator (CMAKE_CROSSCOMPILING_EMULATOR).
set(_comp ${CMAKE_BINARY_DIR}/completion)
# An instrumented build's program would report its leaks at exit and fail the step.
set(_run ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 ${CMAKE_CROSSCOMPILING_EMULATOR}
         $<TARGET_FILE:sablewirectl>)
add_custom_command(
  OUTPUT ${_comp}/sablewirectl ${_comp}/_sablewirectl ${_comp}/sablewirectl.fish
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_comp}
  COMMAND ${_run} completion bash > ${_comp}/sablewirectl
  COMMAND ${_run} completion zsh > ${_comp}/_sablewirectl
  COMMAND ${_run} completion fish > ${_comp}/sablewirectl.fish
  DEPENDS sablewirectl
  COMMENT "Generating shell completion"
  VERBATIM)
add_custom_target(sw_completion ALL DEPENDS ${_comp}/sablewirectl ${_comp}/_sablewirectl ${_comp}/sablewirectl.fish)

install(TARGETS sablewirectl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${_comp}/sablewirectl DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${_comp}/_sablewirectl DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${_comp}/sablewirectl.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

# The manual page, when the build makes one (compressed as Debian wants, without a time stamp).
set(_man ${CMAKE_BINARY_DIR}/sablewirectl.1)
install(CODE "
  if(EXISTS \"${_man}\")
    execute_process(COMMAND gzip -9nc \"${_man}\" OUTPUT_FILE \"${_man}.gz\" COMMAND_ERROR_IS_FATAL ANY)
  else()
    file(REMOVE \"${_man}.gz\")
  endif()")
install(FILES ${_man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 OPTIONAL)

set(_doc ${CMAKE_INSTALL_DATADIR}/doc/sablewirectl)
install(FILES ${CMAKE_SOURCE_DIR}/assets/doc/copyright DESTINATION ${_doc})
install(FILES ${CMAKE_SOURCE_DIR}/assets/doc/sablewirectl.yaml.example DESTINATION ${_doc}/examples)
if(SW_STATIC_DEPS)
  install(FILES ${CMAKE_SOURCE_DIR}/assets/doc/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          RENAME sablewirectl)
endif()
# Debian's changelog, compressed without a time stamp, dated from the commit so two builds agree.
set(_changelog ${CMAKE_BINARY_DIR}/changelog.gz)
install(CODE "
  execute_process(COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/deb_changelog.sh \"${SW_DEB_VERSION}\" \"${_changelog}\"
                  COMMAND_ERROR_IS_FATAL ANY)")
install(FILES ${_changelog} DESTINATION ${_doc})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sablewirectl)
set(CPACK_PACKAGE_VERSION ${SW_DEB_VERSION})
set(CPACK_PACKAGE_CONTACT "Sablewire <support@sablewire.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded with dlopen by the commands that make requests, so dpkg-shlibdeps cannot see it; 7.85 is the
# first with CURLOPT_PROTOCOLS_STR.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0)")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://sablewire.example/")
# Debian's name for the processor the program is built for, not the one building it.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()
set(_summary "manage an on-host Sablewire Sensor and its Kubernetes")
set(_body "sablewirectl installs K3s or RKE2 on this host from payloads it carries,\nmakes the Sensor's images available, deploys and configures the Sensor,\nreports its status, prints its logs, stops, purges and migrates the\ninstallation.")
if(SW_CARRIES_STANDINS)
  string(APPEND _summary " (development build)")
  string(APPEND _body "\n.\nThis is a development build: it carries development stand-ins in place of\nthe K3s and RKE2 executables, their scripts and the Sensor's manifest\nbundle, and cannot install a working Sensor.")
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${_summary}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${_body}")
include(CPack)
