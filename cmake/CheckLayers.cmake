# cmake -DROOT=<source dir> -P CheckLayers.cmake
#
# Fails when a source file includes a header of a component at its own level
# or above: layers point down only. A component may include its own
# headers and those of any lower level. Run by CTest as the test "Layers".

set(levels
  # qm-common
  "qm-common/src/base=0"
  "qm-common/src/json=1"
  "qm-common/src/media=2"
  "qm-common/src/protocol=3"
  "qm-common/src/rich_content=4"
  # qm-server, from the bottom up
  "qm-server/src/logging=10"
  "qm-server/src/runtime=11"
  "qm-server/src/main/config=11"
  "qm-server/src/udp=11"
  "qm-server/src/crypto=12"
  "qm-server/src/files=12"
  "qm-server/src/imaging=12"
  "qm-server/src/metrics=12"
  "qm-server/src/db=13"
  "qm-server/src/network=13"
  "qm-server/src/ws=14"
  "qm-server/src/voice_server=14"
  "qm-server/src/video_server=14"
  "qm-server/src/session=15"
  "qm-server/src/handlers=16"
  "qm-server/src/http=16"
  "qm-server/src/main=17"
)

# Include roots: a header "x/y.hpp" lives under qm-common/src or qm-server/src.
function(component_of path out_dir out_level)
  set(best_dir "")
  set(best_level "")
  foreach(entry IN LISTS levels)
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 dir)
    list(GET pair 1 level)
    string(LENGTH "${dir}" dir_length)
    string(LENGTH "${best_dir}" best_length)
    if(path MATCHES "^${dir}/" AND dir_length GREATER best_length)
      set(best_dir "${dir}")
      set(best_level "${level}")
    endif()
  endforeach()
  set(${out_dir} "${best_dir}" PARENT_SCOPE)
  set(${out_level} "${best_level}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE "${ROOT}"
  "${ROOT}/qm-common/src/*.cpp" "${ROOT}/qm-common/src/*.hpp"
  "${ROOT}/qm-server/src/*.cpp" "${ROOT}/qm-server/src/*.hpp")

set(failures "")
foreach(source IN LISTS sources)
  component_of("${source}" own_dir own_level)
  if(own_dir STREQUAL "")
    string(APPEND failures "${source}: in no known component\n")
    continue()
  endif()
  file(STRINGS "${ROOT}/${source}" includes REGEX "^#include \"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
    set(target "")
    if(EXISTS "${ROOT}/qm-common/src/${header}")
      set(target "qm-common/src/${header}")
    elseif(EXISTS "${ROOT}/qm-server/src/${header}")
      set(target "qm-server/src/${header}")
    else()
      continue()
    endif()
    component_of("${target}" dir level)
    if(dir STREQUAL own_dir)
      continue()
    endif()
    if(level STREQUAL "" OR NOT level LESS own_level)
      string(APPEND failures "${source} includes ${header} (${dir}), which is not below ${own_dir}\n")
    endif()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "Layers point down only:\n${failures}")
endif()
message(STATUS "Layers: ${CMAKE_CURRENT_LIST_FILE}: every include points down")
