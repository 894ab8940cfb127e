# bench_ping: GUI-thread cost of the ping tick and the rate of results handled.
add_executable(bench_ping ${CMAKE_CURRENT_SOURCE_DIR}/bench_ping.cpp)
target_link_libraries(bench_ping PRIVATE kestrune_core)
