# bench_history: the ping tick with the reachability history, the watch and
# the alerts attached, while 10,000 nodes change state.
add_executable(bench_history ${CMAKE_CURRENT_SOURCE_DIR}/bench_history.cpp)
target_link_libraries(bench_history PRIVATE kestrune_core)
