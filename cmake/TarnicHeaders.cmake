# SPDX-License-Identifier: Apache-2.0
# tarnic_headers(TARGET PATH...): who links TARGET may include the headers of
# src/PATH (a folder, or one header) as "PATH/...", and nothing else of src
# comes with it. Each target's include path holds only what it and the
# targets it links publish, so an include across a layer the target does
# not link fails to build instead of linking by accident. The paths appear
# under the build tree as links to the sources.
function(tarnic_headers target)
	set(root ${CMAKE_BINARY_DIR}/headers/${target})
	file(REMOVE_RECURSE ${root})
	foreach (path ${ARGN})
		get_filename_component(parent ${root}/${path} DIRECTORY)
		file(MAKE_DIRECTORY ${parent})
		if (NOT EXISTS ${CMAKE_SOURCE_DIR}/src/${path})
			message(FATAL_ERROR "tarnic_headers(${target}): no src/${path}")
		endif()
		file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${path} ${root}/${path} SYMBOLIC)
	endforeach()
	get_target_property(type ${target} TYPE)
	if (type STREQUAL "INTERFACE_LIBRARY")
		target_include_directories(${target} INTERFACE $<BUILD_INTERFACE:${root}>)
	else()
		target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${root}>)
	endif()
endfunction()
