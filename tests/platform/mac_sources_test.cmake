# cmake -DSOURCE=TREE -DBUILD=FOLDER -DGENERATOR=NAME -P mac_sources_test.cmake
#
# Configures TREE for macOS in FOLDER. Where the tree lacks the macOS variant of a source
# that has a Linux one, the configure must fail and name each such variant and no other;
# where it lacks none, the configure must succeed.
file(GLOB_RECURSE linux_sources RELATIVE "${SOURCE}" "${SOURCE}/src/*_linux.cpp")
set(missing)
set(present)
foreach(linux_source IN LISTS linux_sources)
  string(REGEX REPLACE "_linux\\.cpp$" "_mac.cpp" mac_source "${linux_source}")
  if(EXISTS "${SOURCE}/${mac_source}")
    list(APPEND present "${mac_source}")
  else()
    list(APPEND missing "${mac_source}")
  endif()
endforeach()

file(REMOVE_RECURSE "${BUILD}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${BUILD}" -G "${GENERATOR}" -DBRISVALE_OS=mac
    -DBRISVALE_BUILD_TESTS=OFF -DBRISVALE_BUILD_BENCHMARKS=OFF
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
file(REMOVE_RECURSE "${BUILD}")

if(NOT missing)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "No macOS source is missing, yet the configure failed:\n${output}")
  endif()
  return()
endif()
if(result EQUAL 0)
  message(FATAL_ERROR "The configure for macOS succeeded without ${missing}:\n${output}")
endif()
string(FIND "${output}" "BRISVALE_OS is mac, but these sources for it do not exist:" at)
if(at EQUAL -1)
  message(FATAL_ERROR "The configure for macOS failed for another reason:\n${output}")
endif()
foreach(source IN LISTS missing)
  string(FIND "${output}" "${source}" named)
  if(named EQUAL -1)
    message(FATAL_ERROR "${source} is missing but not named:\n${output}")
  endif()
endforeach()
foreach(source IN LISTS present)
  string(FIND "${output}" "${source}" named)
  if(NOT named EQUAL -1)
    message(FATAL_ERROR "${source} exists but is named as missing:\n${output}")
  endif()
endforeach()
message(STATUS "Named as missing: ${missing}")
