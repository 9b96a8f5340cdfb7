# Shared compile settings and the test helper.

add_library(qv_warnings INTERFACE)
target_compile_options(qv_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
if(QV_WERROR)
  target_compile_options(qv_warnings INTERFACE -Werror)
endif()
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # A source's file-private types count as a header's once several sources share one unit.
  target_compile_options(qv_warnings INTERFACE -Wno-subobject-linkage)
endif()

# Every Qt-using target links this: strict string conversions and no bare Qt keywords
# (generated protocol names such as `emit` or `signals` must stay usable).
add_library(qv_qt_defs INTERFACE)
target_compile_definitions(qv_qt_defs INTERFACE
  QT_NO_CAST_FROM_ASCII QT_NO_CAST_TO_ASCII QT_NO_URL_CAST_FROM_STRING
  QT_NO_NARROWING_CONVERSIONS_IN_CONNECT QT_NO_KEYWORDS)

# LLVM's linker: the test tree links dozens of large instrumented executables, and it links
# each about three times faster than the default one.
set(QV_LINKER lld CACHE STRING "Linker passed to -fuse-ld (empty for the compiler's default)")
if(QV_LINKER)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=${QV_LINKER} QV_HAVE_LINKER_${QV_LINKER})
  if(QV_HAVE_LINKER_${QV_LINKER})
    add_link_options(-fuse-ld=${QV_LINKER})
  else()
    message(STATUS "linker ${QV_LINKER} not found, using the default one")
  endif()
endif()

if(QV_SANITIZE)
  # The one tree every test runs in, built cold on every CI machine: no optimisation and line
  # tables only. At -O1 a library unit took 10-70 % longer to compile under the sanitizers,
  # while the whole test run, which mostly waits on servers and the event loop, used only
  # 12 % less CPU.
  set(QV_SANITIZE_OPT -O0 CACHE STRING "Optimisation level of the instrumented tree")
  # UndefinedBehaviorSanitizer without its dynamic-type, alignment and null checks: those three
  # nearly double the compile time of Qt-heavy sources, and a null access still faults under
  # AddressSanitizer; overflow, shift, bounds, enum and return checks stay.
  set(QV_UBSAN_SKIP vptr,alignment,null CACHE STRING "UndefinedBehaviorSanitizer checks left out")
  add_compile_options(${QV_SANITIZE_OPT} -g1 -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  if(QV_UBSAN_SKIP)
    add_compile_options(-fno-sanitize=${QV_UBSAN_SKIP})
  endif()
  add_link_options(-fsanitize=address,undefined)
  # Test sources (GoogleTest and GMock macros, coroutine bodies) cost twice as much to compile
  # at -O1 and run almost nothing themselves: they stay at -O0 when the code under test is
  # built at a higher QV_SANITIZE_OPT.
  set(QV_TEST_OPT -O0 CACHE STRING "Optimisation level of test sources in the instrumented tree")
  # The generated protocol records are bulk code that tests only parse and print, and the
  # benchmarks here are smoke runs (scripts/bench.sh measures an optimised tree).
  set(QV_BULK_OPT -O0 CACHE STRING
    "Optimisation level of generated records and benchmarks in the instrumented tree")
endif()

# qv_bulk_opt(target...): targets at the bulk level of the instrumented tree (their precompiled
# header, if any, must be their own).
function(qv_bulk_opt)
  if(QV_SANITIZE AND QV_BULK_OPT AND NOT QV_FUZZ)
    foreach(t IN LISTS ARGN)
      target_compile_options(${t} PRIVATE ${QV_BULK_OPT})
    endforeach()
  endif()
endfunction()

# qv_test_opt(target...): test-side targets (tests, their mains and precompiled header) take
# the test optimisation level; they must agree, or the precompiled header is refused.
function(qv_test_opt)
  if(QV_SANITIZE AND QV_TEST_OPT)
    foreach(t IN LISTS ARGN)
      target_compile_options(${t} PRIVATE ${QV_TEST_OPT})
    endforeach()
  endif()
endfunction()

# qv_use_qt_pch(target...): the shared precompiled header of the Qt-side libraries.
function(qv_use_qt_pch)
  foreach(t IN LISTS ARGN)
    target_link_libraries(${t} PRIVATE qv_qt_pch_usage)
    target_precompile_headers(${t} REUSE_FROM qv_qt_pch)
  endforeach()
endfunction()

# Test programs. Most of a test source's compile time goes to the headers every test shares
# (GoogleTest, Qt, the libraries under test), paid once per translation unit; so related tests
# share one executable whose sources compile in a few unity units.
# Sources per unity unit of a grouped test executable: bigger units share more parsing, and
# cost more memory (two units compile side by side on a small machine).
set(QV_TEST_UNITY_BATCH 8 CACHE STRING "Sources per unity unit of a grouped test executable")

# qv_add_test(NAME name [GROUP group] LABELS l1 l2 SOURCES ... LIBS ... [QT] [TIMEOUT s])
# QT selects the shared main that creates a QApplication on the offscreen platform.
# GROUP builds the sources into the executable `group` (created by its first member, in the
# same directory; all its members share the main kind) with the other members' sources and
# libraries; `name` then is a target that builds the group. Each GoogleTest suite stays one
# ctest entry with the labels and the time limit of the member whose source defines it.
# Follow-up settings (definitions, include folders, dependencies) go to the group's target.
function(qv_add_test)
  cmake_parse_arguments(T "QT" "NAME;TIMEOUT;GROUP" "LABELS;SOURCES;LIBS" ${ARGN})
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  if(T_GROUP)
    set(exe ${T_GROUP})
  else()
    set(exe ${T_NAME})
  endif()
  if(T_QT)
    set(main qv_test_main_qt)
  else()
    set(main qv_test_main)
  endif()
  # A suite's time limit: it covers every test of the suite in one process.
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(sources "")
  foreach(src IN LISTS T_SOURCES)
    get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND sources "${abs}")
  endforeach()

  if(NOT TARGET ${exe})
    add_executable(${exe})
    target_link_libraries(${exe} PRIVATE ${main} qv_warnings)
    target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR})
    qv_test_opt(${exe})
    # One precompiled header for every test (GoogleTest, GMock, Qt Core, QCoro, JSON); the
    # usage requirements it was built with come along so it stays valid for each test.
    target_link_libraries(${exe} PRIVATE qv_test_pch_usage)
    target_precompile_headers(${exe} REUSE_FROM qv_test_pch)
    if(NOT exe STREQUAL T_NAME)
      set_target_properties(${exe} PROPERTIES UNITY_BUILD_BATCH_SIZE ${QV_TEST_UNITY_BATCH})
    endif()
    set_property(GLOBAL PROPERTY QV_TEST_EXE_${exe}_MAIN ${main})
    set_property(GLOBAL PROPERTY QV_TEST_EXE_${exe}_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    # The ctest side is written once the directory has added every member (a deferred call's
    # arguments are read when it runs, so the name goes in as text).
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _qv_write_test_include [[${exe}]])")
  else()
    get_property(exe_main GLOBAL PROPERTY QV_TEST_EXE_${exe}_MAIN)
    get_property(exe_dir GLOBAL PROPERTY QV_TEST_EXE_${exe}_DIR)
    if(NOT exe_main)
      message(FATAL_ERROR "test ${T_NAME}: ${exe} is a target of its own, not a test group")
    endif()
    if(NOT exe_main STREQUAL main)
      message(FATAL_ERROR "test ${T_NAME}: group ${exe} was started with ${exe_main}; "
        "a test with another main needs a group of its own")
    endif()
    if(NOT exe_dir STREQUAL CMAKE_CURRENT_SOURCE_DIR)
      message(FATAL_ERROR "test ${T_NAME}: group ${exe} belongs to ${exe_dir}")
    endif()
  endif()
  target_sources(${exe} PRIVATE ${sources})
  if(T_LIBS)
    target_link_libraries(${exe} PRIVATE ${T_LIBS})
  endif()
  if(NOT exe STREQUAL T_NAME)
    # Building a member by its name builds its group.
    add_custom_target(${T_NAME})
    add_dependencies(${T_NAME} ${exe})
  endif()
  set_property(GLOBAL APPEND PROPERTY QV_TEST_EXE_${exe}_MEMBERS ${T_NAME})
  set_property(GLOBAL PROPERTY QV_TEST_${T_NAME}_LABELS "${T_LABELS}")
  set_property(GLOBAL PROPERTY QV_TEST_${T_NAME}_TIMEOUT ${T_TIMEOUT})
  set_property(GLOBAL PROPERTY QV_TEST_${T_NAME}_SOURCES "${sources}")
endfunction()

# The file ctest includes for one test executable: its members, their labels, time limits and
# sources (which tell whose suite is whose).
function(_qv_write_test_include exe)
  get_property(members GLOBAL PROPERTY QV_TEST_EXE_${exe}_MEMBERS)
  set(content "set(QV_TARGET \"${exe}\")
set(QV_EXE \"$<TARGET_FILE:${exe}>\")
set(QV_LIST_FILE \"${CMAKE_CURRENT_BINARY_DIR}/${exe}_suites.txt\")
set(QV_MEMBERS \"${members}\")
")
  foreach(m IN LISTS members)
    get_property(labels GLOBAL PROPERTY QV_TEST_${m}_LABELS)
    get_property(timeout GLOBAL PROPERTY QV_TEST_${m}_TIMEOUT)
    get_property(sources GLOBAL PROPERTY QV_TEST_${m}_SOURCES)
    string(APPEND content "set(QV_MEMBER_${m}_LABELS \"${labels}\")
set(QV_MEMBER_${m}_TIMEOUT ${timeout})
set(QV_MEMBER_${m}_SOURCES \"${sources}\")
")
  endforeach()
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_suites_include.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT "${content}\
set(QV_ENV \"QT_QPA_PLATFORM=offscreen;QV_TESTSERVER_PASSWORD_ROUNDS=1000\")
include(\"${PROJECT_SOURCE_DIR}/cmake/QvSuiteTests.cmake\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# qv_add_bench(NAME name SOURCES ... LIBS ...): built with the tests; in a test tree each runs
# once, briefly, as a smoke test (label bench_smoke); scripts/bench.sh measures them in an
# optimised tree.
function(qv_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT QV_BUILD_BENCH)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} qv_warnings benchmark::benchmark)
  qv_bulk_opt(${B_NAME})
  target_include_directories(${B_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  if(QV_BUILD_TESTS)
    add_test(NAME bench_smoke.${B_NAME} COMMAND ${B_NAME} --qv_smoke)
    set_tests_properties(bench_smoke.${B_NAME} PROPERTIES LABELS bench_smoke TIMEOUT 300
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  endif()
endfunction()
