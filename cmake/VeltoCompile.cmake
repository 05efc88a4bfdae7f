# Compiler and linker settings shared by every target of the project.

add_compile_options(-Wall -Wextra)

# Rebuilds of the four legs share one compiler cache when ccache is installed.
find_program(VELTO_CCACHE ccache)
if(VELTO_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${VELTO_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${VELTO_CCACHE})
endif()

if(WIN32)
  add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
  # Link the C and C++ runtimes and winpthread statically, so that the DLLs and test programs
  # need nothing from the toolchain at run time (Wine finds them as they are).
  add_link_options(-static -static-libgcc -static-libstdc++)
  set(VELTO_SYSTEM_LIBS shell32 advapi32 user32 kernel32)
else()
  find_package(Threads REQUIRED)
  set(VELTO_SYSTEM_LIBS Threads::Threads ${CMAKE_DL_LIBS})
endif()

if(VELTO_SANITIZE STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(VELTO_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VELTO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VELTO_SANITIZE must be empty, asan or tsan")
endif()

# The fuzz build instruments every library for the fuzzer's coverage, so that a target sees the
# branches of whatever code its input reaches. Programs that are no fuzz target still link: the
# sanitizer runtime has defaults for the coverage hooks.
if(VELTO_BUILD_FUZZ)
  if(NOT VELTO_SANITIZE STREQUAL "asan")
    message(FATAL_ERROR "VELTO_BUILD_FUZZ needs VELTO_SANITIZE=asan (configure with --preset fuzz)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# A shared library of the project: on Windows a plain NAME.dll, as the suite ships them.
function(velto_shared_library name)
  add_library(${name} SHARED ${ARGN})
  if(WIN32)
    set_target_properties(${name} PROPERTIES PREFIX "" IMPORT_PREFIX "lib")
  endif()
endfunction()
