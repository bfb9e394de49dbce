# Install rules: the library with its soname links, the header, a pkg-config
# file and a CMake package (find_package(Tavix_PDC) -> Tavix_PDC::Tavix_PDC).
include(CMakePackageConfigHelpers)

set(PDC_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tavix_PDC)

install(TARGETS Tavix_PDC EXPORT Tavix_PDCTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT runtime NAMELINK_COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/Tavix_PDC.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

install(EXPORT Tavix_PDCTargets
  NAMESPACE Tavix_PDC::
  DESTINATION ${PDC_CMAKE_DIR} COMPONENT development)
configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/Tavix_PDCConfig.cmake.in
  ${PROJECT_BINARY_DIR}/Tavix_PDCConfig.cmake
  INSTALL_DESTINATION ${PDC_CMAKE_DIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/Tavix_PDCConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/Tavix_PDCConfig.cmake
  ${PROJECT_BINARY_DIR}/Tavix_PDCConfigVersion.cmake
  DESTINATION ${PDC_CMAKE_DIR} COMPONENT development)

# pkg-config paths relative to the prefix, so a relocated install works.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(PDC_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(PDC_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(PDC_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(PDC_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# prefix found from the .pc file's own place, so an install moved with
# `cmake --install --prefix` still points at itself.
file(RELATIVE_PATH PDC_PC_UP "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
string(REGEX REPLACE "/$" "" PDC_PC_UP "${PDC_PC_UP}")
set(PDC_PC_PREFIX "\${pcfiledir}/${PDC_PC_UP}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/Tavix_PDC.pc.in
  ${PROJECT_BINARY_DIR}/Tavix_PDC.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/Tavix_PDC.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
