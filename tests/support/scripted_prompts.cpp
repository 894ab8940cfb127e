/*
 * Installs a responder that records each prompt and answers it from the script queue, then from
 * fallback, for as long as the object lives.
 */
#include "support/scripted_prompts.h"

ScriptedPrompts::ScriptedPrompts()
{
    set_prompt_responder([this](const Prompt& p) -> QVariant {
        asked.append(p);
        // Error prompts are recorded but never use up a scripted answer.
        if (p.kind == Prompt::Kind::Error)
            return {};
        if (!answers.isEmpty())
            return answers.takeFirst();
        return fallback ? fallback(p) : QVariant();
    });
}

ScriptedPrompts::~ScriptedPrompts() { set_prompt_responder({}); }

int ScriptedPrompts::count(Prompt::Kind kind) const
{
    int n = 0;
    for (const Prompt& p : asked)
        n += p.kind == kind;
    return n;
}
