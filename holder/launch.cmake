# Launch, trampoline and launch image.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_sources(holder_core PRIVATE posix/spawn.cpp posix/image.cpp linux/image.cpp)
target_link_libraries(holder_core PUBLIC OpenSSL::Crypto)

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

# A holder stand-in that pins its own image; a launch image is recognised by
# its build-id, so the programs that pin must carry one.
add_executable(holder_image_probe tests/image_probe.cpp)
target_link_libraries(holder_image_probe PRIVATE holder_core)
target_link_options(holder_image_probe PRIVATE "LINKER:--build-id=sha1")
native_target(holder_image_probe)

native_test(holder_image_test SOURCES tests/image_test.cpp LIBS holder_core)
target_link_options(holder_image_test PRIVATE "LINKER:--build-id=sha1")
target_compile_definitions(holder_image_test PRIVATE IMAGE_PROBE="$<TARGET_FILE:holder_image_probe>")
add_dependencies(holder_image_test holder_image_probe)
