# Helpers shared by every component's CMakeLists.txt.

# A shared library of the project: only symbols marked for export are visible.
#   vistelle_library(NAME SOURCES ... [LIBS ...])
function(vistelle_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  if(ARG_LIBS)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  endif()
endfunction()

# Linked into every test program: it runs with a home, XDG and temporary folder of its own under
# build/test-roots/, removed when it ends, so that tests leave nothing in $HOME or /tmp.
add_library(vistelle_private_root OBJECT ${CMAKE_CURRENT_LIST_DIR}/../testsupport/private_root.cpp)
target_compile_definitions(vistelle_private_root PRIVATE VISTELLE_TEST_ROOTS="${CMAKE_BINARY_DIR}/test-roots")

# A GoogleTest program whose cases CTest lists one by one.
#   vistelle_test(NAME SOURCES ... [LIBS ...] [ENVIRONMENT VAR=value] [RESOURCE_LOCK name]
#                 [FIXTURES name])
# RESOURCE_LOCK keeps the cases from running beside other tests that hold the same lock (for
# example users of the program's temporary folder). FIXTURES names a CTest fixture the cases need.
function(vistelle_test name)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK;FIXTURES" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE vistelle_private_root GTest::gtest GTest::gtest_main GTest::gmock ${ARG_LIBS})
  target_compile_definitions(${name} PRIVATE
    VISTELLE_FIXTURES="${VISTELLE_FIXTURES}"
    VISTELLE_BUILD_DIR="${CMAKE_BINARY_DIR}"
    VISTELLE_PLUGIN_DIR="${VISTELLE_PLUGIN_DIR}")
  # The discovered tests' properties pass through a generated script that splits lists, so
  # only one variable can be given here (ASAN_OPTIONS comes from run-tests); a test that needs
  # more sets them itself.
  list(LENGTH ARG_ENVIRONMENT env_count)
  if(env_count GREATER 1)
    message(FATAL_ERROR "vistelle_test(${name}): give at most one ENVIRONMENT variable")
  endif()
  set(properties)
  if(ARG_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  if(ARG_FIXTURES)
    list(APPEND properties FIXTURES_REQUIRED "${ARG_FIXTURES}")
  endif()
  if(properties)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES ${properties})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120)
  endif()
endfunction()

# A libFuzzer target. In a normal build it becomes a replay program that runs every
# file of its corpus folders (saved corpus and kept crashers) through the target once,
# registered with CTest; with VISTELLE_FUZZ it is a real libFuzzer binary.
#   vistelle_fuzzer(NAME SOURCES ... [LIBS ...] CORPUS dir ...)
function(vistelle_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;CORPUS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  if(VISTELLE_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    list(JOIN ARG_CORPUS " " corpus_text)
    set_property(GLOBAL APPEND PROPERTY VISTELLE_FUZZERS "${name}|${corpus_text}")
  else()
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(${name} PRIVATE vistelle_private_root)
    add_test(NAME ${name}.replay COMMAND ${name} ${ARG_CORPUS})
  endif()
endfunction()

# Link options every plug-in module (.spi) needs: calls between its own entry points stay
# inside the module even when a library of the same export names (the bridge) is loaded
# globally, and GCC's unique symbols are not used, so FreeLibrary really unloads the module.
#   vistelle_spi_module(TARGET)
function(vistelle_spi_module target)
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".spi")
  target_link_options(${target} PRIVATE -Wl,-Bsymbolic)
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
endfunction()

# A sanitizer build gives every program of the project (below `dir`) the runtime defaults of
# testsupport/sanitizer_options.cpp. A program that states its own defaults keeps them.
#   vistelle_sanitizer_options(DIR)
function(vistelle_sanitizer_options dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/testsupport/sanitizer_options.cpp)
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    vistelle_sanitizer_options(${subdirectory})
  endforeach()
endfunction()
