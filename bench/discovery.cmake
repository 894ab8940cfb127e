# bench_discovery: network sweeps against fping -a -g; run it through
# bench/run_bench_discovery.sh (a private network namespace).
add_executable(bench_discovery ${CMAKE_CURRENT_SOURCE_DIR}/bench_discovery.cpp)
target_link_libraries(bench_discovery PRIVATE kestrune_core)
