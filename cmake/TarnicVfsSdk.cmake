# SPDX-License-Identifier: Apache-2.0
# The plug-in SDK that `cmake --install` puts beside the programs:
#
#   include/tarnic/{platform,util,xml,vfs}/   the headers a plug-in needs
#   lib/libtarnic-vfs.a                       the machinery (util, xml, vfs)
#   lib/libtarnic-platform.so                 (installed by src/platform)
#   lib/cmake/TarnicVfs/                      find_package(TarnicVfs CONFIG):
#                                             Tarnic::vfs, tarnic_add_vfs_plugin()
#   lib/pkgconfig/tarnic-vfs.pc
#
# In the source tree Tarnic::vfs is the same library, so the capture
# plug-in builds through tarnic_add_vfs_plugin() as any other does.
include(CMakePackageConfigHelpers)

set(TARNIC_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/TarnicVfs)

# one archive of the machinery's objects, compiled as for the plug-in
add_library(tarnic-vfs-sdk STATIC $<TARGET_OBJECTS:tarnic-util> $<TARGET_OBJECTS:tarnic-xml>
            $<TARGET_OBJECTS:tarnic-vfs-core>)
target_link_libraries(tarnic-vfs-sdk PUBLIC tarnic-platform)
tarnic_headers(tarnic-vfs-sdk util xml vfs)
target_include_directories(tarnic-vfs-sdk PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/tarnic>)
target_compile_features(tarnic-vfs-sdk PUBLIC cxx_std_20)
set_target_properties(tarnic-vfs-sdk PROPERTIES OUTPUT_NAME tarnic-vfs EXPORT_NAME vfs)
add_library(Tarnic::vfs ALIAS tarnic-vfs-sdk)
set_target_properties(tarnic-platform PROPERTIES EXPORT_NAME platform)

# the Vfs interfaces and records, the single-file base and the directory
# composition, the XML node, and what they include
set(sdk_headers
	vfs/types.h vfs/file_system.h vfs/single_file_system.h vfs/dir_file_system.h
	xml/token.h xml/xml_attribute.h xml/xml_node.h
	util/string.h util/byte_range.h util/path.h util/reconstructible.h
	platform/allocator.h platform/avl.h platform/capability.h platform/env.h
	platform/exception.h platform/id_space.h platform/log.h platform/mutex.h
	platform/output.h platform/region_map.h platform/registry.h)
foreach (header ${sdk_headers})
	get_filename_component(folder ${header} DIRECTORY)
	install(FILES ${CMAKE_SOURCE_DIR}/src/${header}
	        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarnic/${folder} COMPONENT dev)
endforeach()

install(TARGETS tarnic-vfs-sdk EXPORT TarnicVfsTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(EXPORT TarnicVfsTargets NAMESPACE Tarnic:: DESTINATION ${TARNIC_CMAKE_PACKAGE_DIR}
        COMPONENT dev)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TarnicVfsConfig.cmake.in
	${CMAKE_BINARY_DIR}/TarnicVfsConfig.cmake INSTALL_DESTINATION ${TARNIC_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/TarnicVfsConfigVersion.cmake
	COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/TarnicVfsConfig.cmake
              ${CMAKE_BINARY_DIR}/TarnicVfsConfigVersion.cmake
              ${CMAKE_CURRENT_LIST_DIR}/TarnicVfsPlugin.cmake
              ${CMAKE_CURRENT_LIST_DIR}/vfs_plugin.map
        DESTINATION ${TARNIC_CMAKE_PACKAGE_DIR} COMPONENT dev)

file(RELATIVE_PATH TARNIC_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig
     ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" TARNIC_PC_TO_PREFIX "${TARNIC_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tarnic-vfs.pc.in ${CMAKE_BINARY_DIR}/tarnic-vfs.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/tarnic-vfs.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT dev)
