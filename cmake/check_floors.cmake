# Refuses an include that reaches up a floor. Each folder under src/ is a floor, numbered from the
# bottom; a file may include headers of its own floor and of the floors below it, never above.
#
#   cmake -DSOURCE_DIR=<repo> [-DSTAMP=<file>] -P cmake/check_floors.cmake
#
# The build runs it before compiling anything (see CMakeLists.txt), so an upward include fails the
# build with the file, the line and both floors named.

set(FLOORS core formats state services app)
set(FLOOR_DIR_core src/core)
set(FLOOR_DIR_formats src/korvane_agent/formats)
set(FLOOR_DIR_state src/korvane_agent/state)
set(FLOOR_DIR_services src/korvane_agent/services)
set(FLOOR_DIR_app src/korvane_agent/app)

# The floor a path (relative to the repository, or an include relative to src/) belongs to.
function(floor_of path out)
  set(result "")
  set(index 0)
  foreach(floor IN LISTS FLOORS)
    string(REGEX REPLACE "^src/" "" prefix "${FLOOR_DIR_${floor}}")
    if(path MATCHES "^(src/)?${prefix}/")
      set(result ${index})
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

set(violations "")
file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/src/*.h" "${SOURCE_DIR}/src/*.cpp")
foreach(source IN LISTS sources)
  floor_of("${source}" own)
  if(source STREQUAL "src/main.cpp" OR source STREQUAL "src/desktop_main.cpp")
    set(own 4)
  endif()
  if(own STREQUAL "")
    list(APPEND violations "${source}: lies on no floor (move it under one of ${FLOORS})")
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
    floor_of("${header}" theirs)
    if(NOT theirs STREQUAL "" AND theirs GREATER own)
      list(GET FLOORS ${own} own_name)
      list(GET FLOORS ${theirs} their_name)
      list(APPEND violations "${source} (${own_name}) includes \"${header}\" (${their_name}), a higher floor")
    endif()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "upward includes:\n  ${text}\nA floor uses only the floors below it: see ARCHITECTURE.md.")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
