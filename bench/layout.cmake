# bench_layout: 1,000 new nodes placed around 200 pinned ones, three runs.
add_executable(bench_layout ${CMAKE_CURRENT_SOURCE_DIR}/bench_layout.cpp)
target_link_libraries(bench_layout PRIVATE kestrune_map)
