# bench_sync_service: the sync service under 50 concurrent clients, hostile
# requests and SIGKILL during pushes (needs the built kestrune-sync-service).
add_executable(bench_sync_service ${CMAKE_CURRENT_LIST_DIR}/bench_sync_service.cpp)
target_link_libraries(bench_sync_service PRIVATE Qt6::Core Qt6::Network OpenSSL::SSL OpenSSL::Crypto kestrune_warnings)
add_dependencies(bench_sync_service kestrune-sync-service)
target_compile_definitions(bench_sync_service PRIVATE
  KESTRUNE_SYNC_SERVICE_BIN="$<TARGET_FILE:kestrune-sync-service>")
