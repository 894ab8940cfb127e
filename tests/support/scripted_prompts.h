#pragma once

#include "app/prompts.h"

#include <QList>
#include <QVariant>
#include <functional>

// Answers the program's modal prompts from a script while it lives, and
// records every prompt that was asked.
//   ScriptedPrompts prompts;
//   prompts.answers << int(QMessageBox::Yes) << QStringLiteral("name");
// An exhausted script answers "cancelled" (an invalid QVariant).
class ScriptedPrompts {
public:
    ScriptedPrompts();
    ~ScriptedPrompts();
    ScriptedPrompts(const ScriptedPrompts&) = delete;
    ScriptedPrompts& operator=(const ScriptedPrompts&) = delete;

    QList<QVariant> answers;
    std::function<QVariant(const Prompt&)> fallback;  // used when answers is empty
    QList<Prompt> asked;

    const Prompt& last() const { return asked.last(); }
    int count(Prompt::Kind kind) const;
};
