// Runs the body of a thread (or of one turn of a loop that must outlive a bad
// turn) so that no exception leaves it: a library's exception is logged in the
// system's two fixed forms, naming `where` ("Class::Function"), and the
// caller goes on as if the body had returned.
#pragma once

#include "shell/Log.h"

#include <exception>
#include <utility>

template <typename Body>
void RunThreadBody(const char* where, Body&& body)
{
    try {
        std::forward<Body>(body)();
    } catch (const std::exception& e) {
        MsgToLog(L_DEBUG, "\n!!!!! C++ Exception in %s, what='%s' !!!!!\n\n", where, e.what());
    } catch (...) {
        MsgToLog(L_DEBUG, "\n!!!!! Unknown exception in %s !!!!!\n\n", where);
    }
}
