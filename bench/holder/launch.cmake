# Launches through the holder against bare and pty-and-session spawns, dtach and
# tmux; the benchmark is the logic of the holder it starts, speaking the channel
# with the example's frame code.
if(TARGET custorel)
  add_executable(holder_launch_bench "${CMAKE_CURRENT_LIST_DIR}/launch_bench.cpp" "${CMAKE_SOURCE_DIR}/examples/channel.cpp")
  target_include_directories(holder_launch_bench PRIVATE "${CMAKE_SOURCE_DIR}/examples")
  target_compile_definitions(holder_launch_bench PRIVATE CUSTOREL="$<TARGET_FILE:custorel>")
  add_dependencies(holder_launch_bench custorel)
  native_target(holder_launch_bench)
endif()
