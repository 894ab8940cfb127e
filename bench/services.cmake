# bench_services: thousands of TCP and HTTPS checks on time and their CPU,
# against check_tcp/check_http of monitoring-plugins-basic.
add_executable(bench_services ${CMAKE_CURRENT_LIST_DIR}/bench_services.cpp)
target_link_libraries(bench_services PRIVATE kestrune_checks OpenSSL::SSL Threads::Threads)
