# bench_archive: data archive export/import against zip -r -6 and unzip.
add_executable(bench_archive ${CMAKE_CURRENT_LIST_DIR}/bench_archive.cpp)
target_link_libraries(bench_archive PRIVATE kestrune_core)
