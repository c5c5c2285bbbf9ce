// RunThreadBody: the outermost frame of a thread of ours (or of one call into
// a library that throws). An exception that reaches it is logged in the
// system's fixed form and goes no further, so that one bad tick or one
// library failure never ends the process.
#pragma once

#include "shell/Log.h"

#include <exception>
#include <type_traits>
#include <utility>

// `where` names the thread in the log line ("Class::Method"). A body that
// returns nothing gives true when it returned normally and false after an
// exception (a device loop then goes on with its next turn); a body that
// returns an int gives its result, or -2 after a standard exception and -3
// after any other.
template <class Body>
auto RunThreadBody(const char* where, Body&& body)
{
    using Result = decltype(std::forward<Body>(body)());
    static_assert(std::is_void_v<Result> || std::is_same_v<Result, int>, "a thread body returns nothing or an int");
    using Outcome = std::conditional_t<std::is_void_v<Result>, bool, int>;
    try {
        if constexpr (std::is_void_v<Result>) {
            std::forward<Body>(body)();
            return Outcome(true);
        } else {
            return Outcome(std::forward<Body>(body)());
        }
    } catch (const std::exception& e) {
        MsgToLog(L_DEBUG, "\n!!!!! C++ Exception in %s, what='%s' !!!!!\n\n", where, e.what());
        return std::is_void_v<Result> ? Outcome(false) : Outcome(-2);
    } catch (...) {
        MsgToLog(L_DEBUG, "\n!!!!! Unknown exception in %s !!!!!\n\n", where);
        return std::is_void_v<Result> ? Outcome(false) : Outcome(-3);
    }
}
