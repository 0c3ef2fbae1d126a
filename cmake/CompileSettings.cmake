# One interface target carries the compile settings of every target of the project.
find_program(QZ_CCACHE ccache)
if(QZ_CCACHE)
  # Precompiled headers are cacheable only with these sloppiness settings.
  set(QZ_LAUNCHER "${CMAKE_COMMAND}" -E env
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime" "${QZ_CCACHE}")
  set(CMAKE_C_COMPILER_LAUNCHER ${QZ_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QZ_LAUNCHER})
endif()

add_library(qz_settings INTERFACE)
target_compile_features(qz_settings INTERFACE cxx_std_20)
target_compile_options(qz_settings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wcast-align -Wformat=2
  -Wimplicit-fallthrough -fstack-protector-strong -fno-strict-aliasing)
target_compile_definitions(qz_settings INTERFACE $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
target_link_options(qz_settings INTERFACE -Wl,-z,relro,-z,now -Wl,--as-needed)
target_include_directories(qz_settings INTERFACE "${PROJECT_SOURCE_DIR}")
if(QZ_WARNINGS_AS_ERRORS)
  target_compile_options(qz_settings INTERFACE -Werror)
endif()
if(QZ_SANITIZE)
  target_compile_options(qz_settings INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(qz_settings INTERFACE -fsanitize=address,undefined)
endif()

# Precompiled standard headers, built once and reused by every target. Libraries are compiled
# with -fPIC and programs with -fPIE, and a precompiled header serves only its own kind, so there
# is one carrier of each.
set(QZ_PCH_STD <algorithm> <atomic> <chrono> <cstdint> <cstring> <functional> <map> <memory>
    <mutex> <optional> <string> <string_view> <thread> <unordered_map> <utility> <vector>)
add_library(qz_pch_lib OBJECT "${PROJECT_SOURCE_DIR}/cmake/pch.cpp")
target_link_libraries(qz_pch_lib PUBLIC qz_settings)
target_precompile_headers(qz_pch_lib PRIVATE ${QZ_PCH_STD})
add_library(qz_pch_exe OBJECT "${PROJECT_SOURCE_DIR}/cmake/pch.cpp")
set_target_properties(qz_pch_exe PROPERTIES POSITION_INDEPENDENT_CODE OFF)
target_compile_options(qz_pch_exe PRIVATE -fPIE)
target_link_libraries(qz_pch_exe PUBLIC qz_settings)
target_precompile_headers(qz_pch_exe PRIVATE ${QZ_PCH_STD})

# qz_library(NAME SOURCES ... [SHARED] [LINKS ...]): a project library with the common settings.
function(qz_library name)
  cmake_parse_arguments(ARG "SHARED" "" "SOURCES;LINKS;PRIVATE_LINKS" ${ARGN})
  if(ARG_SHARED)
    add_library(${name} SHARED ${ARG_SOURCES})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  target_link_libraries(${name} PUBLIC qz_settings ${ARG_LINKS} PRIVATE ${ARG_PRIVATE_LINKS})
  target_precompile_headers(${name} REUSE_FROM qz_pch_lib)
endfunction()

# qz_program(NAME SOURCES ... LINKS ...): a thin executable in the program folder.
function(qz_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE qz_settings ${ARG_LINKS})
  target_precompile_headers(${name} REUSE_FROM qz_pch_exe)
  install(TARGETS ${name} RUNTIME DESTINATION .)
endfunction()
