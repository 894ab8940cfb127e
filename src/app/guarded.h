#pragma once

#include "app/failure_hook.h"

#include <concepts>
#include <exception>
#include <functional>
#include <utility>

// Wraps a handler connected to a button, menu entry, timer or dialog so that
// nothing it throws unwinds through Qt's signal machinery: the failure goes to
// the failure hook right here and the event loop goes on.
//   connect(button, &QPushButton::clicked, this, guarded([this] { save_profile(); }));
//   connect(timer, &QTimer::timeout, this, guarded(this, &NetworkMapApp::autosave));
template <class F>
auto guarded(F handler)
{
    // Constrained, so that Qt hands over only the arguments the handler takes.
    return [handler = std::move(handler)](auto&&... args) -> void
               requires std::invocable<const F&, decltype(args)...>
    {
        try {
            std::invoke(handler, std::forward<decltype(args)>(args)...);
        } catch (...) {
            global_exception_handler(std::current_exception());
        }
    };
}

template <class Obj, class R, class... Args>
auto guarded(Obj* object, R (Obj::*method)(Args...))
{
    return [object, method](Args... args) {
        try {
            (object->*method)(std::forward<Args>(args)...);
        } catch (...) {
            global_exception_handler(std::current_exception());
        }
    };
}
