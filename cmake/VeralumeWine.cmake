# The Windows layers under Wine: when mingw-w64, Wine and Xvfb are installed, the normal build
# cross-builds tests/wine (the Windows-only sources, their portable logic and GoogleTest, all
# with mingw-w64) as an external project, and registers every test case as a CTest test named
# wine_<suite>.<case>. All of them share one private Xvfb and one fresh Wine prefix, made by the
# wine_start fixture and removed by wine_stop; they run one at a time, since the clipboard,
# the keyboard focus and the screen are shared.
#
# Sanitizer builds skip this stage: the Windows programs are not built with the host's
# sanitizers.
include_guard(GLOBAL)

if(VERALUME_SANITIZE OR VERALUME_TSAN)
  return()
endif()

find_program(VERALUME_MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++)
find_program(VERALUME_WINE NAMES wine)
find_program(VERALUME_WINESERVER NAMES wineserver)
find_program(VERALUME_XVFB NAMES Xvfb)
set(VERALUME_GTEST_SOURCE_DIR /usr/src/googletest/googletest CACHE PATH "GoogleTest sources for the Windows cross build")

if(NOT VERALUME_MINGW_CXX OR NOT VERALUME_WINE OR NOT VERALUME_WINESERVER OR NOT VERALUME_XVFB
   OR NOT EXISTS ${VERALUME_GTEST_SOURCE_DIR}/CMakeLists.txt)
  veralume_missing("mingw-w64, wine, Xvfb or the GoogleTest sources (for the Windows layers under Wine)")
  return()
endif()
message(STATUS "Windows layers under Wine: on")

include(ExternalProject)
set(wine_source ${PROJECT_SOURCE_DIR}/tests/wine)
set(wine_binary ${PROJECT_BINARY_DIR}/wine)
set(wine_args
  -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64.cmake
  -DCMAKE_BUILD_TYPE=Release
  -DVERALUME_SOURCE_DIR=${PROJECT_SOURCE_DIR}
  -DVERALUME_GTEST_SOURCE_DIR=${VERALUME_GTEST_SOURCE_DIR})
if(CCACHE_PROGRAM)
  list(APPEND wine_args -DCMAKE_CXX_COMPILER_LAUNCHER=${CCACHE_PROGRAM} -DCMAKE_C_COMPILER_LAUNCHER=${CCACHE_PROGRAM})
endif()
# One compiler at a time inside: the outer build already runs its own jobs beside it.
ExternalProject_Add(veralume_wine
  SOURCE_DIR ${wine_source}
  BINARY_DIR ${wine_binary}
  CMAKE_GENERATOR ${CMAKE_GENERATOR}
  CMAKE_ARGS ${wine_args}
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${wine_binary} -j 1
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  TEST_COMMAND "")

# The fixture: a private Xvfb and a fresh Wine prefix for the whole run.
set(wine_env ${wine_source}/wine_env.sh)
set(wine_state ${PROJECT_BINARY_DIR}/wine-session)
set(wine_vars "WINE=${VERALUME_WINE}" "WINESERVER=${VERALUME_WINESERVER}" "XVFB=${VERALUME_XVFB}")
add_test(NAME wine_start COMMAND ${wine_env} start ${wine_state})
add_test(NAME wine_stop COMMAND ${wine_env} stop ${wine_state})
set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine ENVIRONMENT "${wine_vars}" TIMEOUT 180
                                           RESOURCE_LOCK wine)
set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine ENVIRONMENT "${wine_vars}" TIMEOUT 60
                                          RESOURCE_LOCK wine)

# One CTest test per test case, found in the sources as the cross build compiles them.
file(GLOB wine_tests CONFIGURE_DEPENDS ${wine_source}/*_test.cpp)
foreach(source IN LISTS wine_tests)
  get_filename_component(program ${source} NAME_WE)
  file(READ ${source} text)
  string(REGEX MATCHALL "\nTEST(_F)?\\([ \n]*[A-Za-z0-9_]+,[ \n]*[A-Za-z0-9_]+[ \n]*\\)" cases "${text}")
  foreach(case IN LISTS cases)
    string(REGEX REPLACE "\nTEST(_F)?\\([ \n]*([A-Za-z0-9_]+),[ \n]*([A-Za-z0-9_]+)[ \n]*\\)" "\\2.\\3" name "${case}")
    add_test(NAME wine_${name}
             COMMAND ${wine_env} run ${wine_state} ${wine_binary}/${program}.exe --gtest_filter=${name})
    set_tests_properties(wine_${name} PROPERTIES
      FIXTURES_REQUIRED wine RESOURCE_LOCK wine ENVIRONMENT "${wine_vars}" TIMEOUT 120
      SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\] 1 test")
  endforeach()
endforeach()
