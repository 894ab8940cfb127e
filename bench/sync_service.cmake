# bench_sync_service: the sync service under 50 concurrent clients, hostile
# requests and SIGKILL during pushes (needs the built kestrune-sync-service).
add_executable(bench_sync_service ${CMAKE_CURRENT_LIST_DIR}/bench_sync_service.cpp)
target_link_libraries(bench_sync_service PRIVATE Qt6::Core Qt6::Network OpenSSL::SSL OpenSSL::Crypto kestrune_warnings)
add_dependencies(bench_sync_service kestrune-sync-service)
target_compile_definitions(bench_sync_service PRIVATE
  KESTRUNE_SYNC_SERVICE_BIN="$<TARGET_FILE:kestrune-sync-service>")

# The ceiling bench_sync_service compares the service with: a TLS server that
# does nothing but answer its load from memory.
add_executable(tls_floor_server ${CMAKE_CURRENT_LIST_DIR}/tls_floor_server.cpp)
target_link_libraries(tls_floor_server PRIVATE OpenSSL::SSL Threads::Threads kestrune_warnings)
add_dependencies(bench_sync_service tls_floor_server)
target_compile_definitions(bench_sync_service PRIVATE
  KESTRUNE_TLS_FLOOR_SERVER_BIN="$<TARGET_FILE:tls_floor_server>")
