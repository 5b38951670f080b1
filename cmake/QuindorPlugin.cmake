# quindor_add_plugin(NAME [PROCESSING] SOURCES entry... [KERNELS file...]
#                    [LIBRARIES ...] [EXPORTS ...])
#
# Builds NAME.so into build/plugins from its entry file(s).  The KERNELS
# (pure functions on arrays and sizes) are compiled once, as the static
# library NAME_kernels, which the plug-in takes whole and which its tests and
# benchmarks link to call the very same code; the library carries the
# plug-in's folder as its include directory and LIBRARIES as its own
# dependencies.  The plug-in is linked with -Bsymbolic and a version script
# that exports exactly the listed names (the eleven processing exports are
# added for PROCESSING plug-ins), so a library loaded with RTLD_LOCAL always
# binds its own `mensaje`, `run`, ...
#
# A new plug-in is a folder with a CMakeLists.txt calling this function and
# a row in QUINDOR_PLUGINS (top CMakeLists.txt); its tests are a folder under
# tests/ with a row in QUINDOR_TEST_AREAS.
set(QUINDOR_PROCESSING_EXPORTS
    ambito num_param parametros parametro_data tamano_total_param
    plugin_name plugin_author plugin_version plugin_description run mensaje)

function(quindor_add_plugin name)
  cmake_parse_arguments(PLUGIN "PROCESSING" "" "SOURCES;KERNELS;LIBRARIES;EXPORTS" ${ARGN})
  set(exports ${PLUGIN_EXPORTS})
  if(PLUGIN_PROCESSING)
    list(PREPEND exports ${QUINDOR_PROCESSING_EXPORTS})
  endif()
  list(JOIN exports ";\n    " export_lines)
  set(script ${PROJECT_BINARY_DIR}/plugins-exports/${name}.map)
  file(WRITE ${script} "{\n  global:\n    ${export_lines};\n  local: *;\n};\n")

  set(kernels "")
  if(PLUGIN_KERNELS)
    set(kernels ${name}_kernels)
    add_library(${kernels} STATIC ${PLUGIN_KERNELS})
    target_include_directories(${kernels} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${kernels} PUBLIC cubedata ${PLUGIN_LIBRARIES})
    if(PLUGIN_PROCESSING)
      target_link_libraries(${kernels} PUBLIC quindor_plugin_frame)
    endif()
    set_property(GLOBAL APPEND PROPERTY QUINDOR_KERNEL_LIBRARIES ${kernels})
  endif()

  add_library(${name} MODULE ${PLUGIN_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${QUINDOR_PLUGIN_OUTPUT_DIR}
    BUILD_RPATH "$ORIGIN/../lib"
    INSTALL_RPATH "$ORIGIN/${QUINDOR_PLUGIN_TO_LIBDIR}"
    LINK_DEPENDS ${script})
  target_link_options(${name} PRIVATE -Wl,-Bsymbolic -Wl,--version-script=${script})
  # clang links the sanitizer runtimes into executables only, so a sanitized
  # plug-in resolves them from its host at load time.
  if(NOT (QUINDOR_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE cubedata ${PLUGIN_LIBRARIES})
  if(kernels)
    # Whole: exports defined in a kernel file the entry never calls stay in.
    target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${kernels}>")
  endif()
  if(PLUGIN_PROCESSING)
    target_link_libraries(${name} PRIVATE quindor_plugin_frame)
  endif()
  install(TARGETS ${name} LIBRARY DESTINATION ${QUINDOR_PLUGIN_INSTALL_DIR})
endfunction()
