add_executable(bench_keychain ${CMAKE_CURRENT_LIST_DIR}/bench_keychain.cpp)
target_link_libraries(bench_keychain PRIVATE kestrune_core)
