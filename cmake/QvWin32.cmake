# The Windows tree (mingw-w64, cmake/mingw-w64-x86_64.cmake): the portable host core, the
# native Win32 host and their tests, run under wine (label win32).
set(QV_COMPANY_NAME "kiv" CACHE STRING
  "The version resource's CompanyName: the maker's short identifier (names the data folder)")

# Programs and tests side by side: the tests start the program from their own folder.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
# Self-contained executables: wine finds no mingw runtime libraries.
add_link_options(-static)
add_compile_definitions(UNICODE _UNICODE)

if(QV_BUILD_TESTS)
  enable_testing()
  # Debian ships GoogleTest as sources; this tree builds them with its own compiler.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  add_library(qv_test_main STATIC tests/support/test_main.cpp)
  target_link_libraries(qv_test_main PUBLIC gtest gmock)

  # One wine prefix for the tree, made once (about 10 s), and the run's own wineserver stopped
  # at the end. ctest runs inside xvfb-run.
  set(QV_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  set(QV_WINE_ENV "WINEPREFIX=${QV_WINEPREFIX}" "WINEDEBUG=-all"
    "WINEDLLOVERRIDES=mscoree,mshtml=")
  # Without a crash debugger a faulting test ends at once instead of waiting for one.
  add_test(NAME win32_prefix COMMAND sh -c "[ -f '${QV_WINEPREFIX}/system.reg' ] || \
{ wineboot -i && wine reg delete 'HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug' /v Debugger /f; }")
  add_test(NAME win32_wineserver_stop COMMAND sh -c "wineserver -k || true")
  set_tests_properties(win32_prefix PROPERTIES FIXTURES_SETUP wine LABELS win32 TIMEOUT 300
    ENVIRONMENT "${QV_WINE_ENV}")
  set_tests_properties(win32_wineserver_stop PROPERTIES FIXTURES_CLEANUP wine LABELS win32
    ENVIRONMENT "${QV_WINE_ENV}")
endif()

# qv_win32_test(name): one test program is one ctest entry (each wine start costs seconds).
function(qv_win32_test name)
  set_tests_properties(${name} PROPERTIES LABELS win32 FIXTURES_REQUIRED wine TIMEOUT 300
    ENVIRONMENT "${QV_WINE_ENV}")
endfunction()
add_subdirectory(host/core)
add_subdirectory(host/win32)
