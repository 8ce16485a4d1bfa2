# Install rules, the CMake package (imported target yarlo::multiresolution)
# and the pkg-config file.
include(CMakePackageConfigHelpers)

set(YARLO_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/yarlomultiresolution)

install(TARGETS yarlomultiresolution EXPORT yarlomultiresolutionTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/yarlo DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT yarlomultiresolutionTargets
    NAMESPACE yarlo::
    FILE yarlomultiresolutionTargets.cmake
    DESTINATION ${YARLO_PACKAGE_DIR})
# The same targets for a consumer pointed at this build tree.
export(EXPORT yarlomultiresolutionTargets
    NAMESPACE yarlo::
    FILE ${PROJECT_BINARY_DIR}/yarlomultiresolutionTargets.cmake)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/yarlomultiresolutionConfig.cmake.in
    ${PROJECT_BINARY_DIR}/yarlomultiresolutionConfig.cmake
    INSTALL_DESTINATION ${YARLO_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/yarlomultiresolutionConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/yarlomultiresolutionConfig.cmake
    ${PROJECT_BINARY_DIR}/yarlomultiresolutionConfigVersion.cmake
    DESTINATION ${YARLO_PACKAGE_DIR})

# The .pc file finds its prefix from where it lies, so an install moved with
# `cmake --install --prefix` stays usable.
file(RELATIVE_PATH YARLO_PC_TO_PREFIX
    /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" YARLO_PC_TO_PREFIX "${YARLO_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/yarlomultiresolution.pc.in
    ${PROJECT_BINARY_DIR}/yarlomultiresolution.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/yarlomultiresolution.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
