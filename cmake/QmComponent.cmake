# qm_batches(<out-var> <name> <sources...>)
#
# With QM_UNITY_BUILD, the sources in batches of about eight: one generated file per
# batch that includes them. A batch parses the costly headers (Asio
# coroutines, the message variants) once instead of once per file and
# generates the code its files have in common once, which saves about a
# third of the CPU time of a clean build. The batch files include their
# sources by a path relative to themselves, so that their text, and __FILE__
# in them, is the same in every checkout and ccache reuses a build made in
# another folder.
function(qm_batches out name)
  set(sources ${ARGN})
  list(LENGTH sources count)
  if(NOT QM_UNITY_BUILD OR count LESS 2)
    set(${out} ${sources} PARENT_SCOPE)
    return()
  endif()
  # A file's batch comes from a hash of its name, not from its place in the
  # list: adding or removing a file changes one batch only, so a name clash
  # between two files of a component shows up with the edit that made it and
  # the other batches stay in ccache. The batch count is a power of two near
  # one batch per eight files; it changes only when a component doubles.
  set(slots 1)
  math(EXPR wanted "(${count} + 7) / 8")
  while(slots LESS wanted)
    math(EXPR slots "${slots} * 2")
  endwhile()
  math(EXPR mask "${slots} - 1")
  list(SORT sources)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/batches")
  foreach(index RANGE ${mask})
    set(text_${index} "")
  endforeach()
  foreach(source IN LISTS sources)
    file(RELATIVE_PATH relative "${dir}" "${source}")
    string(SHA1 digest "${relative}")
    string(SUBSTRING "${digest}" 0 4 head)
    math(EXPR index "0x${head} & ${mask}")
    string(APPEND text_${index} "#include \"${relative}\"\n")
  endforeach()
  set(batches)
  foreach(index RANGE ${mask})
    set(batch "${dir}/${name}-${index}.cpp")
    if(text_${index} STREQUAL "")
      file(REMOVE "${batch}")
      continue()
    endif()
    # Rewritten only when the list changes, so that a new configure does not
    # rebuild them all.
    set(text "${text_${index}}")
    file(CONFIGURE OUTPUT "${batch}" CONTENT "${text}" @ONLY)
    list(APPEND batches "${batch}")
  endforeach()
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

# qm_component(<target> DIR <dir> [FLAT] [EXCLUDE <files...>] [DEPS <targets...>]
#              [TESTS <dir>] [TEST_DEPS <targets...>])
#
# One static library per component, made of every .cpp under DIR (only DIR
# itself with FLAT). A component without sources yet is an interface target,
# so dependents can already name it. Headers are included relative to the
# directory's QM_INCLUDE_ROOT. The component's tests are every .cpp under
# TESTS, built into <target>-tests and registered with CTest.
function(qm_component target)
  cmake_parse_arguments(ARG "FLAT" "DIR;TESTS" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  if(ARG_FLAT)
    file(GLOB sources CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp")
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp")
  endif()
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources "${excluded}")
  endforeach()
  if(sources)
    qm_batches(sources ${target} ${sources})
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC "${QM_INCLUDE_ROOT}")
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${QM_INCLUDE_ROOT}")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  if(QM_TESTS AND ARG_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${ARG_TESTS}/*.cpp")
    if(tests)
      qm_batches(tests ${target}-tests ${tests})
      add_executable(${target}-tests ${tests})
      target_link_libraries(${target}-tests PRIVATE ${target} ${ARG_TEST_DEPS}
        GTest::gtest GTest::gmock GTest::gtest_main)
      if(TARGET qm-test-support)
        target_link_libraries(${target}-tests PRIVATE qm-test-support)
      endif()
      target_include_directories(${target}-tests PRIVATE "${PROJECT_SOURCE_DIR}")
      gtest_discover_tests(${target}-tests DISCOVERY_MODE PRE_TEST
        WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
        # One variable per property: the discovery step splits list values.
        PROPERTIES ENVIRONMENT "QM_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
          ENVIRONMENT_MODIFICATION "QM_BINARY_DIR=set:${PROJECT_BINARY_DIR}")
    endif()
  endif()
endfunction()
