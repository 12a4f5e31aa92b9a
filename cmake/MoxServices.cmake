# moxsig's service units (packaging/systemd/): the templates, the user they run as (sysusers.d,
# created by the .deb's postinst), examples of their argument files, and the guide they name.
if(NOT WIN32)
  set(_units ${PROJECT_SOURCE_DIR}/packaging/systemd)
  install(FILES ${_units}/moxsig-bridge@.service ${_units}/moxsig-serve@.service
    DESTINATION lib/systemd/system)
  install(FILES ${_units}/moxsig.sysusers DESTINATION lib/sysusers.d RENAME moxsig.conf)
  install(FILES ${_units}/bridge-example.conf ${_units}/serve-example.conf
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/moxsig/examples)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/bridge.md
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/moxsig)
endif()
