# quindor_add_plugin(NAME [PROCESSING] SOURCES ... [LIBRARIES ...] [EXPORTS ...])
#
# Builds NAME.so into build/plugins.  The plug-in is linked with
# -Bsymbolic and a version script that exports exactly the listed names
# (the eleven processing exports are added for PROCESSING plug-ins), so a
# library loaded with RTLD_LOCAL always binds its own `mensaje`, `run`, ...
set(QUINDOR_PROCESSING_EXPORTS
    ambito num_param parametros parametro_data tamano_total_param
    plugin_name plugin_author plugin_version plugin_description run mensaje)

function(quindor_add_plugin name)
  cmake_parse_arguments(PLUGIN "PROCESSING" "" "SOURCES;LIBRARIES;EXPORTS" ${ARGN})
  set(exports ${PLUGIN_EXPORTS})
  if(PLUGIN_PROCESSING)
    list(PREPEND exports ${QUINDOR_PROCESSING_EXPORTS})
  endif()
  list(JOIN exports ";\n    " export_lines)
  set(script ${PROJECT_BINARY_DIR}/plugins-exports/${name}.map)
  file(WRITE ${script} "{\n  global:\n    ${export_lines};\n  local: *;\n};\n")

  add_library(${name} MODULE ${PLUGIN_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${QUINDOR_PLUGIN_OUTPUT_DIR}
    BUILD_RPATH "$ORIGIN/../lib"
    INSTALL_RPATH "$ORIGIN/../.."
    LINK_DEPENDS ${script})
  target_link_options(${name} PRIVATE -Wl,-Bsymbolic -Wl,--version-script=${script})
  # clang links the sanitizer runtimes into executables only, so a sanitized
  # plug-in resolves them from its host at load time.
  if(NOT (QUINDOR_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  target_link_libraries(${name} PRIVATE cubedata ${PLUGIN_LIBRARIES})
  if(PLUGIN_PROCESSING)
    target_link_libraries(${name} PRIVATE quindor_plugin_frame)
  endif()
  set_property(GLOBAL APPEND PROPERTY QUINDOR_PLUGIN_EXPORTS "${name}=${exports}")
  install(TARGETS ${name} LIBRARY DESTINATION ${QUINDOR_PLUGIN_INSTALL_DIR})
endfunction()
