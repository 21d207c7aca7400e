# vantu_add_module(<dotted.module.path> <sources>...)
#
# Builds one C++ extension module and installs it at its module path inside
# the package, e.g. vantu.__internal.data.environment ->
# vantu/__internal/data/environment.<ext>. The source's VRT_MODULE name must be
# the last component of the path. Optimisation comes from the build type
# (Release for installs; the sanitizer build uses RelWithDebInfo).

option(VANTU_WERROR "Treat compiler warnings as errors (CI)" OFF)
option(VANTU_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(VANTU_POOLS "Reuse freed coroutine frames and objects (off under the sanitizers)" ON)

set(_vantu_warnings -Wall -Wextra -Wno-missing-field-initializers)

# The module context is a thread-local of each extension; with TLS descriptors
# reading it is a few instructions instead of a call into the dynamic loader.
set(_vantu_tls_flags)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(_vantu_tls_flags -mtls-dialect=gnu2)
endif()
if(VANTU_WERROR)
  list(APPEND _vantu_warnings -Werror)
endif()

function(vantu_add_module modpath)
  string(REPLACE "." "_" target "${modpath}")
  string(REPLACE "." ";" parts "${modpath}")
  list(POP_BACK parts leaf)
  list(JOIN parts "/" dest)
  nanobind_add_module(${target} NOMINSIZE ${ARGN})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${leaf}"
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/pkg/${dest}")
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/native/runtime" "${PROJECT_SOURCE_DIR}/native/shared")
  target_compile_options(${target} PRIVATE ${_vantu_warnings} ${_vantu_tls_flags})
  if(NOT VANTU_POOLS OR VANTU_SANITIZE)
    target_compile_definitions(${target} PRIVATE VRT_NO_POOLS)
  endif()
  if(VANTU_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
                                             -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION "${dest}")
endfunction()
