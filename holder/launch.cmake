# Launch, trampoline and launch image.
target_sources(holder_core PRIVATE posix/spawn.cpp)

# A stand-in for the holder's entry: it runs the trampoline for `--launch` and
# otherwise prints its arguments, one a line, so that tests can see an argv.
add_executable(holder_launch_probe tests/trampoline_probe.cpp)
target_link_libraries(holder_launch_probe PRIVATE holder_core)
native_target(holder_launch_probe)

native_test(holder_trampoline_test SOURCES tests/trampoline_test.cpp LIBS holder_core)
target_compile_definitions(holder_trampoline_test PRIVATE LAUNCH_PROBE="$<TARGET_FILE:holder_launch_probe>")
add_dependencies(holder_trampoline_test holder_launch_probe)

native_test(holder_spawn_test SOURCES tests/spawn_test.cpp LIBS holder_core)
target_compile_definitions(holder_spawn_test PRIVATE LAUNCH_PROBE="$<TARGET_FILE:holder_launch_probe>")
add_dependencies(holder_spawn_test holder_launch_probe)
