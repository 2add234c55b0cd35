# What `cmake --install` puts in place, by component, so that each can be
# installed alone (`cmake --install BUILD --component NAME`):
#   runtime    the shared library libkovra-client.so.1
#   dev        kovra.h, the .so link, kovra-client.pc, the CMake package
#              kovra-client (target kovra::client), the platform
#              stand-ins applications call: libkovra-bundle.a and
#              libkovra-dlog.a with their headers in include/kovra-platform/
#              and their .pc files, the section-3 manual pages, and in
#              share/doc/libkovra-client-dev the guide and the example
#              application's source
#   tools      QorTool and qorutil, their man pages and bash completion
#   simulator  kovra-service-sim and its man page
include(GNUInstallDirs)

# One release number for everything a user reads: the Debian packages,
# kovra-client.pc and the platform stand-ins' .pc files, the CMake package
# version, the manual pages' footers and every program's --version. The
# shared library's own numbers are its interface's: the soname
# libkovra-client.so.1 changes only when the interface breaks, and the file
# libkovra-client.so.1.0.0 carries that interface version.
set(KOVRA_CLIENT_VERSION ${PROJECT_VERSION})
set(KOVRA_CLIENT_SOVERSION 1)
set(KOVRA_CLIENT_ABI_VERSION ${KOVRA_CLIENT_SOVERSION}.0.0)

# pkg-config and CMake package files find the prefix from their own place,
# so that an installed tree can be moved. A distribution package, whose
# prefix is fixed, writes absolute folders instead.
option(KOVRA_RELOCATABLE_PACKAGE_FILES "pkg-config and CMake files find the prefix from their own place" ON)

# kovra_prefix_from(VAR FOLDER): the prefix as seen from FOLDER (a folder
# below the prefix, relative to it), for files that find the prefix from
# their own place.
function(kovra_prefix_from var folder)
  file(RELATIVE_PATH rel "/p/${folder}" "/p")
  string(REGEX REPLACE "/$" "" rel "${rel}")
  set(${var} "${rel}" PARENT_SCOPE)
endfunction()

if(KOVRA_RELOCATABLE_PACKAGE_FILES)
  kovra_prefix_from(rel "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  set(KOVRA_PC_PREFIX "\${pcfiledir}/${rel}")
  set(KOVRA_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(KOVRA_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(KOVRA_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(KOVRA_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(KOVRA_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
endif()

# kovra_platform_install(TARGET PC_NAME HEADER DESCRIPTION EXTRA_LIBS)
# Installs a platform stand-in that applications link: the archive, its
# header in include/kovra-platform/ and PC_NAME.pc.
function(kovra_platform_install target pc_name header description extra_libs)
  set(PC_NAME ${pc_name})
  set(PC_DESCRIPTION "${description}")
  set(PC_EXTRA_LIBS "${extra_libs}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/kovra-platform.pc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${pc_name}.pc @ONLY)
  install(TARGETS ${target} ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kovra-platform COMPONENT dev)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc_name}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endfunction()

# kovra_client_install(TARGET): the shared library, its header, its .pc file
# and the CMake package.
function(kovra_client_install target)
  install(TARGETS ${target}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/kovra-client.pc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/kovra-client.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kovra-client.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

  set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kovra-client)
  if(KOVRA_RELOCATABLE_PACKAGE_FILES)
    kovra_prefix_from(rel "${config_dir}")
    set(KOVRA_CMAKE_PREFIX "\${CMAKE_CURRENT_LIST_DIR}/${rel}")
  else()
    set(KOVRA_CMAKE_PREFIX "${CMAKE_INSTALL_PREFIX}")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/kovra-clientConfig.cmake.in
                 ${CMAKE_CURRENT_BINARY_DIR}/kovra-clientConfig.cmake @ONLY)
  include(CMakePackageConfigHelpers)
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kovra-clientConfigVersion.cmake
    VERSION ${KOVRA_CLIENT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kovra-clientConfig.cmake
                ${CMAKE_CURRENT_BINARY_DIR}/kovra-clientConfigVersion.cmake
          DESTINATION ${config_dir} COMPONENT dev)
endfunction()
