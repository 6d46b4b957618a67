# quorvel-standin-run, the one way to run a program with the stand-in: it
# puts the stand-in's directory first on the library path and runs the
# program, so that the module and the programs built on it load the
# stand-in there instead of the client library the system has. Installed
# beside the programs (component `standin`), it finds that directory from
# its own place, so that an installed tree may be moved.
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(QUORVEL_STANDIN_RUN_DIR "${CMAKE_INSTALL_FULL_LIBDIR}/quorvel-standin")
else()
  file(RELATIVE_PATH quorvel_standin_relative_dir "${CMAKE_INSTALL_FULL_BINDIR}"
       "${CMAKE_INSTALL_FULL_LIBDIR}/quorvel-standin")
  set(QUORVEL_STANDIN_RUN_DIR "$here/${quorvel_standin_relative_dir}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/standin/quorvel-standin-run.in ${PROJECT_BINARY_DIR}/standin/quorvel-standin-run @ONLY)
install(PROGRAMS ${PROJECT_BINARY_DIR}/standin/quorvel-standin-run DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT standin)
install(FILES ${PROJECT_SOURCE_DIR}/standin/quorvel-standin-run.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT standin)
