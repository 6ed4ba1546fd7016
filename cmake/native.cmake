# Build rules shared by every deliverable of the project. Third-party code
# (SQLite, whisper.cpp, ggml) never goes through these, so warnings and
# sanitizers apply to the project's own code only.

set(NATIVE_WARNINGS -Wall -Wextra)
if(NATIVE_WERROR)
  list(APPEND NATIVE_WARNINGS -Werror)
endif()

set(NATIVE_SAN_FLAGS)
if(NATIVE_SANITIZE)
  set(NATIVE_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(NATIVE_TSAN)
  set(NATIVE_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
endif()
if(NATIVE_FUZZ)
  # Code that the fuzz targets link is instrumented for coverage as well.
  list(APPEND NATIVE_SAN_FLAGS -fsanitize=address,undefined,fuzzer-no-link -fno-omit-frame-pointer)
endif()

# Sources that several deliverables compile in (never a library of their own).
set(NATIVE_COMMON_DIR "${CMAKE_SOURCE_DIR}/common")

# native_target(TARGET): warnings and sanitizers for one of the project's targets.
function(native_target target)
  target_compile_options(${target} PRIVATE ${NATIVE_WARNINGS} ${NATIVE_SAN_FLAGS})
  target_link_options(${target} PRIVATE ${NATIVE_SAN_FLAGS})
endfunction()

# native_shared_library(TARGET EXPORTS file.map SOURCES ...): a shared library
# whose only visible symbols are those of its version script.
function(native_shared_library target)
  cmake_parse_arguments(ARG "" "EXPORTS" "SOURCES" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    PREFIX "lib" LINK_DEPENDS "${ARG_EXPORTS}")
  target_link_options(${target} PRIVATE "LINKER:--version-script=${ARG_EXPORTS}" "LINKER:--no-undefined")
  native_target(${target})
endfunction()

# native_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [ENV ...]): one GoogleTest
# program whose cases CTest lists one by one.
function(native_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main ${ARG_LIBS})
  native_target(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS)
  # Labels and environments are lists, which discovery's PROPERTIES would
  # flatten; a script run after the discovered tests are known sets them whole.
  if(ARG_LABELS OR ARG_ENV)
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
    file(WRITE "${script}" "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES\n")
    if(ARG_LABELS)
      file(APPEND "${script}" "    LABELS [==[${ARG_LABELS}]==]\n")
    endif()
    if(ARG_ENV)
      file(APPEND "${script}" "    ENVIRONMENT [==[${ARG_ENV}]==]\n")
    endif()
    file(APPEND "${script}" "  )\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
  endif()
endfunction()

# native_fuzz(NAME SOURCES ... [LIBS ...]): a libFuzzer target, built with clang
# when NATIVE_FUZZ is on, and a short run of it as a CTest test labelled "fuzz".
add_custom_target(native_fuzz)
function(native_fuzz name)
  if(NOT NATIVE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 20)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  add_dependencies(native_fuzz ${name})
  set(corpus "${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus")
  file(MAKE_DIRECTORY "${corpus}")
  add_test(NAME ${name} COMMAND ${name} -max_total_time=${ARG_SECONDS} -timeout=10 -rss_limit_mb=2048 "${corpus}")
  set_tests_properties(${name} PROPERTIES LABELS fuzz)
endfunction()
