# Launch, trampoline and launch image.
# The image id's SHA-256 comes from nettle, linked statically: a launch
# starts the image, and every shared library costs its start. Its build
# chooses at run time the processor's SHA extensions where there are some.
find_path(HOLDER_NETTLE_INCLUDE_DIR nettle/sha2.h REQUIRED)
find_library(HOLDER_NETTLE_LIBRARY NAMES libnettle.a REQUIRED)
target_sources(holder_core PRIVATE posix/spawn.cpp posix/image.cpp linux/image.cpp)
target_include_directories(holder_core PRIVATE "${HOLDER_NETTLE_INCLUDE_DIR}")
target_link_libraries(holder_core PUBLIC "${HOLDER_NETTLE_LIBRARY}")

# The trampoline runs before the C library has started, so it is built
# without sanitizers or stack protector, and with nothing the compiler would
# turn into a library call; the test below finds any call that slips in.
add_library(holder_trampoline OBJECT linux/trampoline.cpp)
target_include_directories(holder_trampoline PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}")
target_compile_options(holder_trampoline PRIVATE ${NATIVE_WARNINGS} -fno-stack-protector -fno-builtin
  $<$<CXX_COMPILER_ID:GNU>:-fno-tree-loop-distribute-patterns>)
target_sources(holder_core PRIVATE $<TARGET_OBJECTS:holder_trampoline>)
# Its only outside name is the C library's _start, where the entry goes on.
if(HOLDER_OWN_ENTRY)
  add_test(NAME holder_trampoline_calls_nothing
    COMMAND sh -c "! '${CMAKE_NM}' --undefined-only \"$0\" | grep -v ' U _start$'" $<TARGET_OBJECTS:holder_trampoline>)
endif()

# A stand-in for the holder's entry: it runs the trampoline for `--launch` and
# otherwise prints its arguments, one a line, so that tests can see an argv.
add_executable(holder_launch_probe tests/trampoline_probe.cpp)
target_link_libraries(holder_launch_probe PRIVATE holder_core)
holder_image(holder_launch_probe)
native_target(holder_launch_probe)

native_test(holder_trampoline_test SOURCES tests/trampoline_test.cpp LIBS holder_core)
target_compile_definitions(holder_trampoline_test PRIVATE LAUNCH_PROBE="$<TARGET_FILE:holder_launch_probe>")
add_dependencies(holder_trampoline_test holder_launch_probe)

native_test(holder_spawn_test SOURCES tests/spawn_test.cpp LIBS holder_core)
target_compile_definitions(holder_spawn_test PRIVATE LAUNCH_PROBE="$<TARGET_FILE:holder_launch_probe>")
add_dependencies(holder_spawn_test holder_launch_probe)

# A holder stand-in that pins its own image; a launch image is recognised by
# its build-id, so the programs that pin must carry one.
add_executable(holder_image_probe tests/image_probe.cpp)
target_link_libraries(holder_image_probe PRIVATE holder_core)
holder_image(holder_image_probe)
native_target(holder_image_probe)

native_test(holder_image_test SOURCES tests/image_test.cpp LIBS holder_core)
target_link_options(holder_image_test PRIVATE "LINKER:--build-id=sha1")
target_compile_definitions(holder_image_test PRIVATE IMAGE_PROBE="$<TARGET_FILE:holder_image_probe>")
add_dependencies(holder_image_test holder_image_probe)
