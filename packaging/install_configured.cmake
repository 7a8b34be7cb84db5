# Run at install time (install(CODE)): writes one file from its template with the paths of this
# install, so that a unit or desktop file names the executables where they really land, whether
# the prefix came from configure time, `cmake --install --prefix` or CPack's /usr.
# Inputs: WENDLOFT_TEMPLATE, WENDLOFT_DESTINATION (relative to the prefix), WENDLOFT_NAME and the
# GNUInstallDirs folders WENDLOFT_BINDIR and WENDLOFT_DATADIR.
function(wendloft_full_path out folder)
  if(IS_ABSOLUTE "${folder}")
    set(${out} "${folder}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${folder}" PARENT_SCOPE)
  endif()
endfunction()

wendloft_full_path(bindir "${WENDLOFT_BINDIR}")
wendloft_full_path(datadir "${WENDLOFT_DATADIR}")
wendloft_full_path(destination "${WENDLOFT_DESTINATION}")
set(WENDLOFT_AGENT_INSTALLED_PATH "${bindir}/wendloft-agent")
set(WENDLOFT_HOST_INSTALLED_PATH "${bindir}/wendloft-host")
set(WENDLOFT_ENV_EXAMPLE_PATH "${datadir}/wendloft/agent.env.example")

set(installed "${destination}/${WENDLOFT_NAME}")
message(STATUS "Installing: $ENV{DESTDIR}${installed}")
configure_file("${WENDLOFT_TEMPLATE}" "$ENV{DESTDIR}${installed}" @ONLY)
file(CHMOD "$ENV{DESTDIR}${installed}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${installed}")
