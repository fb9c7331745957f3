# What `cmake --install <build> --prefix <prefix>` adds besides the programs:
# a server folder <prefix>/bin that runs under pellom.service. The programs
# stay root's and read-only; scripts/install-service.sh hands Data/, Log/,
# Temp/, Admin/, ftproot/ and the settings folder to the service user.

# The message settings every program reads beside itself, with their
# defaults, so no program has to write into the read-only folder. An edited
# file is kept on a later install.
foreach(_ini LvFTPSrv PellomService PellomKit)
  if(_ini STREQUAL "LvFTPSrv")
    set(_src ${CMAKE_SOURCE_DIR}/data/install/LvFTPSrv.ini)
  else()
    set(_src ${CMAKE_SOURCE_DIR}/data/install/MessageClient.ini)
  endif()
  install(CODE "
    set(_dst \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${_ini}.ini\")
    if(NOT EXISTS \"\${_dst}\")
      message(STATUS \"Installing: \${_dst}\")
      file(COPY_FILE \"${_src}\" \"\${_dst}\")
    endif()")
endforeach()

install(CODE "
  foreach(_sub Data Log Temp Admin ftproot/users ftproot/anonymous)
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/\${_sub}\")
  endforeach()")

# The unit for this prefix; install-service.sh puts it in place.
install(CODE "
  set(PELLOM_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(PELLOM_USER pellom)
  set(PELLOM_GROUP pellom)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/pellom.service\")
  configure_file(\"${CMAKE_SOURCE_DIR}/data/systemd/pellom.service.in\"
                 \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/pellom.service\" @ONLY)")
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/install-service.sh DESTINATION share/pellom)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/pellom)
