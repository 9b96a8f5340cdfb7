# Included by ctest for each test executable: one ctest entry per GoogleTest suite, so a
# process starts once per suite rather than once per test (start-up dominates under the
# sanitizers) while a failure still names its suite. The list is read again whenever the
# executable is newer than the saved one.
#
# Expects: QV_EXE, QV_LIST_FILE, QV_LABELS, QV_TIMEOUT, QV_ENV.
if(NOT EXISTS "${QV_EXE}")
  add_test(${QV_TARGET}_NOT_BUILT ${QV_TARGET}_NOT_BUILT)
  return()
endif()
if(NOT EXISTS "${QV_LIST_FILE}" OR "${QV_EXE}" IS_NEWER_THAN "${QV_LIST_FILE}")
  foreach(kv IN LISTS QV_ENV)
    string(REGEX MATCH "^([^=]+)=(.*)$" _ "${kv}")
    set(ENV{${CMAKE_MATCH_1}} "${CMAKE_MATCH_2}")
  endforeach()
  execute_process(COMMAND "${QV_EXE}" --gtest_list_tests
    OUTPUT_VARIABLE listing RESULT_VARIABLE rc ERROR_VARIABLE err TIMEOUT 60)
  if(NOT rc EQUAL 0)
    # Without a list the whole program is one entry: its tests still run and fail loudly.
    message(WARNING "listing the tests of ${QV_EXE} failed (${rc}): ${err}")
    add_test("${QV_TARGET}" "${QV_EXE}")
    set_tests_properties("${QV_TARGET}" PROPERTIES LABELS "${QV_LABELS}" TIMEOUT ${QV_TIMEOUT}
      ENVIRONMENT "${QV_ENV}")
    return()
  endif()
  set(suites "")
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    # Suite lines start in the first column and end with a dot; comments follow after "#".
    if(line MATCHES "^([^ #][^ ]*)\\.( *#.*)?$")
      list(APPEND suites "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  file(WRITE "${QV_LIST_FILE}" "${suites}")
endif()
file(READ "${QV_LIST_FILE}" suites)
foreach(suite IN LISTS suites)
  if(suite MATCHES "^DISABLED_")
    continue()
  endif()
  add_test("${suite}" "${QV_EXE}" "--gtest_filter=${suite}.*")
  set_tests_properties("${suite}" PROPERTIES LABELS "${QV_LABELS}" TIMEOUT ${QV_TIMEOUT}
    ENVIRONMENT "${QV_ENV}")
  # Real-time media (encoders, decoders, live pipelines) one at a time: two of them on a small
  # machine starve each other's frames.
  list(FIND QV_LABELS calls_media media)
  if(NOT media EQUAL -1)
    set_tests_properties("${suite}" PROPERTIES RESOURCE_LOCK live_media)
  endif()
endforeach()
