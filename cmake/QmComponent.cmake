# qm_batches(<out-var> <name> <sources...>)
#
# With QM_UNITY_BUILD, the sources in batches of eight: one generated file per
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
  list(SORT sources)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/batches")
  set(batches)
  set(index 0)
  while(sources)
    list(SUBLIST sources 0 8 chunk)
    list(LENGTH sources left)
    if(left GREATER 8)
      list(SUBLIST sources 8 -1 sources)
    else()
      set(sources "")
    endif()
    set(text "")
    foreach(source IN LISTS chunk)
      file(RELATIVE_PATH relative "${dir}" "${source}")
      string(APPEND text "#include \"${relative}\"\n")
    endforeach()
    set(batch "${dir}/${name}-${index}.cpp")
    # Rewritten only when the list changes, so that a new configure does not
    # rebuild them all.
    file(CONFIGURE OUTPUT "${batch}" CONTENT "${text}" @ONLY)
    list(APPEND batches "${batch}")
    math(EXPR index "${index} + 1")
  endwhile()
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
