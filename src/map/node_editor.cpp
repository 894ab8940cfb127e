/*
 * Keeps the registered node editor in one file-local pointer, null until set.
 */
#include "map/node_editor.h"

namespace {
NodeEditor* g_editor = nullptr;
}

void set_node_editor(NodeEditor* editor) { g_editor = editor; }
NodeEditor* node_editor() { return g_editor; }
