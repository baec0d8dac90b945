# SPDX-License-Identifier: Apache-2.0
# tarnic_add_vfs_plugin(NAME SOURCES source... [LIBRARIES library...])
#
# Builds the VFS plug-in libvfs_NAME.so (target vfs_NAME) from the sources,
# linked with Tarnic::vfs: the machinery statically with hidden visibility,
# libtarnic-platform.so dynamically. The version script and --exclude-libs
# leave vfs_file_system_factory as the library's only export. The same file
# serves the source tree and the installed CMake package; vfs_plugin.map
# lies beside it in both.
function (tarnic_add_vfs_plugin name)
	cmake_parse_arguments(PLUGIN "" "" "SOURCES;LIBRARIES" ${ARGN})
	if (NOT PLUGIN_SOURCES)
		message(FATAL_ERROR "tarnic_add_vfs_plugin(${name}): no SOURCES given")
	endif()

	set(target vfs_${name})
	set(map ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/vfs_plugin.map)
	add_library(${target} MODULE ${PLUGIN_SOURCES})
	target_link_libraries(${target} PRIVATE ${PLUGIN_LIBRARIES} Tarnic::vfs)
	target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL -Wl,--version-script=${map})
	if (NOT TARNIC_SANITIZE)
		# everything it uses is inside or in the platform library (a sanitizer's
		# run time comes with the host program)
		target_link_options(${target} PRIVATE -Wl,--no-undefined)
	endif()
	set_target_properties(${target} PROPERTIES
		PREFIX lib
		CXX_VISIBILITY_PRESET hidden
		VISIBILITY_INLINES_HIDDEN ON
		LINK_DEPENDS ${map})
endfunction()
