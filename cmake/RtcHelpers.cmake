# Adds each listed directory that holds a CMakeLists.txt.
function(rtc_add_subdirectories)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Adds every child directory of the current one that holds a CMakeLists.txt, in name order.
function(rtc_add_child_directories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# rtc_library(NAME <target> [SOURCES <files>] [DEPS <targets>])
# A static library made of the listed sources, or of every *.cc in the current directory
# when none are listed. Headers are included by their path from the repository root.
function(rtc_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  endif()
  add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# rtc_test(NAME <target> PREFIX <ctest prefix> SOURCES <files> [DEPS <targets>] [CONCURRENCY]
#          [RESOURCE_LOCK <name>])
# A GoogleTest executable whose cases appear in CTest as "<prefix>Suite.Case". CONCURRENCY
# marks the cases that the ThreadSanitizer run covers. Cases that share RESOURCE_LOCK never run
# at the same time under ctest -j (for example those that bind the tunnel's fixed port range).
function(rtc_test)
  cmake_parse_arguments(ARG "CONCURRENCY" "NAME;PREFIX;RESOURCE_LOCK" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # One label per test: gtest_discover_tests passes PROPERTIES on as a flat list.
  set(labels unit)
  if(ARG_CONCURRENCY)
    set(labels concurrency)
  endif()
  set(lock)
  if(ARG_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${ARG_NAME}
    TEST_PREFIX ${ARG_PREFIX}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT 120 ${lock})
endfunction()
