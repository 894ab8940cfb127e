# bench_monitor: checks the real coordinator completes with the real ping at
# 3 and 10 checks per tick, against fping over the same addresses.
add_executable(bench_monitor ${CMAKE_CURRENT_SOURCE_DIR}/bench_monitor.cpp)
target_link_libraries(bench_monitor PRIVATE kestrune_core)
