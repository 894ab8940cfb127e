#pragma once

class ComputerNode;

// What opens the node dialog for a node: the main window registers itself,
// so the map item needs no link to the window.
class NodeEditor {
public:
    virtual ~NodeEditor() = default;
    virtual void edit_node(ComputerNode* node) = 0;
};

void set_node_editor(NodeEditor* editor);
NodeEditor* node_editor();
