# Helpers shared by every subsystem's CMakeLists.txt.
#
# Sources are picked up by glob so that a new file in a subsystem's folder
# needs no edit here; CONFIGURE_DEPENDS re-runs the glob on every build.

# qv_library(<target> DEPS <targets...>): a static library of every .cpp in the
# calling folder; its folder's parent (src/) is the include root, so headers are
# included as "platform/clock.h", "core/log.h", ...
function(qv_library target)
  cmake_parse_arguments(QL "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${QL_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${QL_DEPS})
  endif()
endfunction()

# qv_test(<name> DEPS <targets...>): one GoogleTest binary from every .cpp in the
# calling folder, registered with CTest. Tests find the project's fixtures and
# helper programs through QV_SOURCE_DIR and QV_BINARY_DIR.
function(qv_test name)
  cmake_parse_arguments(QT "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${QT_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()

# qv_beside_rules_tool(<target>): a copy of quorvane-rules beside the target's
# executable, renewed whenever the tool is rebuilt, for a program (a test, the
# benchmark) that runs rule updates: the tool is looked for beside the program
# only, as it lies beside an installed one.
function(qv_beside_rules_tool target)
  set(copy ${CMAKE_CURRENT_BINARY_DIR}/quorvane-rules)
  add_custom_command(OUTPUT ${copy}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:quorvane-rules> ${copy}
    DEPENDS quorvane-rules
    COMMENT "Copying quorvane-rules beside ${target}")
  add_custom_target(${target}_rules_tool DEPENDS ${copy})
  add_dependencies(${target} ${target}_rules_tool)
endfunction()
