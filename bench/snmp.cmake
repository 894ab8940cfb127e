# bench_snmp: one round of device facts from 1,000 agents (one snmpd on
# 1,000 loopback addresses) against snmpbulkwalk per node; see its header.
add_executable(bench_snmp ${CMAKE_CURRENT_SOURCE_DIR}/bench_snmp.cpp)
target_link_libraries(bench_snmp PRIVATE kestrune_snmp)
