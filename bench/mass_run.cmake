add_executable(bench_mass_run ${CMAKE_CURRENT_LIST_DIR}/bench_mass_run.cpp)
target_link_libraries(bench_mass_run PRIVATE kestrune_core)
target_include_directories(bench_mass_run PRIVATE ${PROJECT_SOURCE_DIR}/tests/mass)
target_compile_definitions(bench_mass_run PRIVATE KESTRUNE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
