# Each area of the session store keeps its private state in *_p.h headers
# that only its own folder includes; the store's own private header is
# included only by the store's top-level units. Tests may include any.
cmake_minimum_required(VERSION 3.20)
file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cpp")
set(violations "")
foreach(source IN LISTS sources)
  if(source MATCHES "^(tests|build[^/]*)/")  # build/, build-asan/, build-fuzz/
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${source}" includes REGEX "^#include \"store/.*_p\\.h\"")
  get_filename_component(folder "${source}" DIRECTORY)
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"(store/.*_p\\.h)\".*" "\\1" header "${line}")
    get_filename_component(owner "${header}" DIRECTORY)
    if(NOT folder STREQUAL owner)
      list(APPEND violations "${source} includes ${header}")
    endif()
  endforeach()
endforeach()
if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "private area state reached from outside its area:\n  ${text}")
endif()
