# Compiler flags shared by every target of the project.
add_library(rowan_flags INTERFACE)
# Off only for the clang fuzzing build (scripts/fuzz.sh): g++ is the compiler whose warnings
# gate the tree, and clang warns about things g++ accepts.
option(ROWAN_WARNINGS_AS_ERRORS "Build with -Werror" ON)
target_compile_options(rowan_flags INTERFACE -Wall -Wextra $<$<BOOL:${ROWAN_WARNINGS_AS_ERRORS}>:-Werror>
                       -fvisibility=hidden -fvisibility-inlines-hidden)
target_include_directories(rowan_flags INTERFACE ${PROJECT_SOURCE_DIR}/src)

if(ROWAN_SANITIZE)
  string(REPLACE "," ";" _san_list "${ROWAN_SANITIZE}")
  set(_san_flags "-fsanitize=${ROWAN_SANITIZE}" -fno-omit-frame-pointer -fno-sanitize-recover=all)
  # Fiber switches are announced to the sanitizers by the scheduler.
  add_compile_options(${_san_flags})
  add_link_options(-fsanitize=${ROWAN_SANITIZE})
  if("address" IN_LIST _san_list)
    add_compile_definitions(ROWAN_ASAN=1)
  endif()
  if("thread" IN_LIST _san_list)
    add_compile_definitions(ROWAN_TSAN=1)
  endif()
endif()

# Sanitizer trees need line tables for symbolized reports, not the full debug information
# (types, locals) that takes most of their compile and link time. An empty value keeps the
# build type's own -g.
set(ROWAN_SANITIZER_DEBUG_INFO "" CACHE STRING
    "Debug-information flag replacing -g in a sanitizer tree (e.g. -g1); empty keeps -g")
if(ROWAN_SANITIZE AND ROWAN_SANITIZER_DEBUG_INFO)
  foreach(lang C CXX)
    foreach(config RELWITHDEBINFO DEBUG)
      string(REGEX REPLACE "(^| )-g( |$)" "\\1${ROWAN_SANITIZER_DEBUG_INFO}\\2"
             CMAKE_${lang}_FLAGS_${config} "${CMAKE_${lang}_FLAGS_${config}}")
    endforeach()
  endforeach()
endif()

# The linker: LLVM's lld when installed (scripts/install-deps.sh installs it) links the large
# static test executables in about half the CPU time of the default one (an ASan test
# executable: 1.9 s instead of 4.3 s). Empty ROWAN_LINKER keeps the compiler's default.
find_program(ROWAN_LLD ld.lld)
set(_rowan_default_linker "")
if(ROWAN_LLD)
  set(_rowan_default_linker lld)
endif()
set(ROWAN_LINKER "${_rowan_default_linker}" CACHE STRING "Linker for -fuse-ld= (lld, gold, bfd); empty keeps the default")
if(ROWAN_LINKER)
  add_link_options(-fuse-ld=${ROWAN_LINKER})
endif()
