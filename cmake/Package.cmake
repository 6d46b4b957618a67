# The package that a host finds, in the `development` component:
# Quorvel::Quorvel for find_package(Quorvel), and quorvel.pc for pkg-config.
# Built with the stand-in, the module's exported target names it as the
# library the module needs, so that a host's link finds a libtaos.so.1 to
# check the module's symbols against (the host runs with whichever client
# library its machine has): the package is installed when the stand-in is.
if(QUORVEL_USES_STANDIN AND NOT QUORVEL_INSTALL_STANDIN)
  message(STATUS "Quorvel: no CMake or pkg-config package without the stand-in the module was built with (QUORVEL_INSTALL_STANDIN is OFF)")
  return()
endif()

include(CMakePackageConfigHelpers)
set(QUORVEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quorvel)
install(EXPORT QuorvelTargets NAMESPACE Quorvel:: DESTINATION ${QUORVEL_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QuorvelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QuorvelConfig.cmake INSTALL_DESTINATION ${QUORVEL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuorvelConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuorvelConfig.cmake ${PROJECT_BINARY_DIR}/QuorvelConfigVersion.cmake
  DESTINATION ${QUORVEL_CMAKE_DIR} COMPONENT development)

# quorvel.pc names its directories in full, as pkg-config prints them: the
# prefix is the one given at install time (cmake --install --prefix), so
# the file is written then.
# Built with the stand-in, a host's link is shown its directory for the
# module's libtaos.so.1 (-rpath-link: only the link looks there, never the
# host at run time).
set(QUORVEL_PC_LINK_ONLY_DIRS "")
if(QUORVEL_USES_STANDIN)
  # Escaped once more for the install code below, which reads it again.
  set(QUORVEL_PC_LINK_ONLY_DIRS " -Wl,-rpath-link,\\\${libdir}/quorvel-standin")
endif()
install(CODE "
  set(QUORVEL_PC_VERSION \"${PROJECT_VERSION}\")
  set(QUORVEL_PC_LINK_ONLY_DIRS \"${QUORVEL_PC_LINK_ONLY_DIRS}\")
  set(QUORVEL_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(QUORVEL_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/quorvel.pc.in\" \"${PROJECT_BINARY_DIR}/install/quorvel.pc\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\" TYPE FILE
       FILES \"${PROJECT_BINARY_DIR}/install/quorvel.pc\")"
  COMPONENT development)
