add_executable(bench_mass_ssh ${CMAKE_CURRENT_LIST_DIR}/bench_mass_ssh.cpp)
target_link_libraries(bench_mass_ssh PRIVATE kestrune_core)
target_compile_definitions(bench_mass_ssh PRIVATE KESTRUNE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
