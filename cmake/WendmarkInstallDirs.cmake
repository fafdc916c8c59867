# Where installed files go: the GNU directories under CMAKE_INSTALL_PREFIX, the systemd unit
# where systemd looks under that prefix, and the gateway's configuration under /etc when the
# prefix is /usr (as in the Debian package), else under PREFIX/etc, so that
# `cmake --install build --prefix DIR` writes nothing outside DIR.
include(GNUInstallDirs)
set(CMAKE_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/wendmark)
set(CMAKE_INSTALL_FULL_DOCDIR ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR})

set(WENDMARK_UNIT_DIR lib/systemd/system)
set(WENDMARK_FULL_UNIT_DIR ${CMAKE_INSTALL_PREFIX}/${WENDMARK_UNIT_DIR})
set(WENDMARK_COMPLETION_DIR ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)

set(WENDMARK_FULL_CONFIG_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/wendmark)
string(FIND "${WENDMARK_FULL_CONFIG_DIR}" "${CMAKE_INSTALL_PREFIX}/" underPrefix)
if(underPrefix EQUAL 0)
  set(WENDMARK_CONFIG_DIR ${CMAKE_INSTALL_SYSCONFDIR}/wendmark)
else()
  set(WENDMARK_CONFIG_DIR ${WENDMARK_FULL_CONFIG_DIR})  # /etc/wendmark for the prefix /usr
endif()
set(WENDMARK_ACCOUNTS_FILE ${WENDMARK_FULL_CONFIG_DIR}/accounts)
set(WENDMARK_DOC_DIR ${CMAKE_INSTALL_FULL_DOCDIR})
