# vantu_add_module(<dotted.module.path> <sources>...)
#
# Builds one C++ extension module and installs it at its module path inside
# the package, e.g. vantu.__internal.data.environment ->
# vantu/__internal/data/environment.<ext>. The source's NB_MODULE name must be
# the last component of the path.
function(vantu_add_module modpath)
  string(REPLACE "." "_" target "${modpath}")
  string(REPLACE "." ";" parts "${modpath}")
  list(POP_BACK parts leaf)
  list(JOIN parts "/" dest)
  nanobind_add_module(${target} NOMINSIZE ${ARGN})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${leaf}"
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/pkg/${dest}")
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/native/runtime")
  target_compile_options(${target} PRIVATE -O2 -Wall -Wextra -Wno-missing-field-initializers)
  install(TARGETS ${target} LIBRARY DESTINATION "${dest}")
endfunction()
