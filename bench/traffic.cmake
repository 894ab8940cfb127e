# bench_traffic: 2,000 interface ends on 1,000 loopback agents (one snmpd)
# polled for two minutes, the history's size, the graph of 90 days, and one
# round of MRTG over the same interfaces; see its header.
add_executable(bench_traffic ${CMAKE_CURRENT_SOURCE_DIR}/bench_traffic.cpp)
target_link_libraries(bench_traffic PRIVATE kestrune_traffic)
