# `cmake --graphviz=rooms.dot build/release` draws the rooms of src/ and what
# stands on them (the program, the sync service), without the tests,
# benchmarks, per-target files and outside libraries.
set(GRAPHVIZ_GRAPH_NAME "Kestrune rooms")
set(GRAPHVIZ_EXTERNAL_LIBS FALSE)
set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)
set(GRAPHVIZ_GENERATE_DEPENDERS FALSE)
set(GRAPHVIZ_IGNORE_TARGETS "^test_" "^bench_" "kestrune_test_support" "tls_floor_server" "kestrune_warnings"
    "kestrune_core" "kestrune_system")
