# The hand-over to another build against a cold start; the benchmark is the
# logic of the holders it starts, speaking the channel with the example's
# frame code.
if(TARGET custorel AND TARGET custorel_variant)
  add_executable(holder_handover_bench "${CMAKE_CURRENT_LIST_DIR}/handover_bench.cpp" "${CMAKE_SOURCE_DIR}/examples/channel.cpp")
  target_include_directories(holder_handover_bench PRIVATE "${CMAKE_SOURCE_DIR}/examples" "${CMAKE_SOURCE_DIR}")
  target_compile_definitions(holder_handover_bench PRIVATE CUSTOREL="$<TARGET_FILE:custorel>"
    VARIANT="$<TARGET_FILE:custorel_variant>")
  add_dependencies(holder_handover_bench custorel custorel_variant)
  native_target(holder_handover_bench)
endif()
