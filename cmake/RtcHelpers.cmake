# rtc_library(NAME <target> SOURCES <files> [DEPS <targets>])
# A static library of the listed sources (shared with RTC_SHARED_LIBS). Headers are included by
# their path from the repository root, and whoever links the library compiles them as C++20.
function(rtc_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "rtc_library(${ARG_NAME}) needs its SOURCES listed")
  endif()
  set(kind STATIC)
  if(RTC_SHARED_LIBS)
    set(kind SHARED)
  endif()
  add_library(${ARG_NAME} ${kind} ${ARG_SOURCES})
  if(RTC_SHARED_LIBS)
    # Installed side by side, the libraries find each other wherever the SDK is installed.
    set_target_properties(${ARG_NAME} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
  target_include_directories(${ARG_NAME} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
                                                $<INSTALL_INTERFACE:${RTC_INSTALL_INCLUDEDIR}>)
  target_compile_features(${ARG_NAME} PUBLIC cxx_std_20)
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
endfunction()

# rtc_test(NAME <target> PREFIX <ctest prefix> SOURCES <files> [DEPS <targets>] [CONCURRENCY]
#          [RESOURCE_LOCK <name>])
# A GoogleTest executable whose cases appear in CTest as "<prefix>Suite.Case". CONCURRENCY
# marks the cases that the ThreadSanitizer run covers. Cases that share RESOURCE_LOCK never run
# at the same time under ctest -j (for example those that bind the tunnel's fixed port range).
function(rtc_test)
  cmake_parse_arguments(ARG "CONCURRENCY" "NAME;PREFIX;RESOURCE_LOCK" "SOURCES;DEPS" ${ARGN})
  # Every test program keeps the lastmile probe of the clients it runs on loopback.
  add_executable(${ARG_NAME} ${ARG_SOURCES}
    ${PROJECT_SOURCE_DIR}/tests/support/lastmile_loopback_guard.cc)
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

# rtc_fuzzer(NAME <target> SOURCES <files> [DEPS <targets>])
# A libFuzzer executable, built with AddressSanitizer and UndefinedBehaviorSanitizer whatever
# RTC_SANITIZE says (clang, -DRTC_FUZZ=ON; scripts/run-fuzz builds and runs them).
function(rtc_fuzzer)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer,address,undefined
    -fno-sanitize-recover=all)
  target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
endfunction()
