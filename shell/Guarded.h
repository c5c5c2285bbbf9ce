// RunGuarded: runs a thread body, or one operation that calls a library that
// throws, so that no exception escapes it. What escapes the body is logged in
// the system's two fixed forms naming `where` ("Class::Operation") and is
// then dropped: a thread that dies of one bad input would take its channel,
// connection or catalogue with it.
#pragma once

#include "shell/Log.h"

#include <exception>
#include <utility>

template <typename Body>
void RunGuarded(const char* where, Body&& body)
{
    try {
        std::forward<Body>(body)();
    } catch (const std::exception& e) {
        MsgToLog(L_DEBUG, "\n!!!!! C++ Exception in %s, what='%s' !!!!!\n\n", where, e.what());
    } catch (...) {
        MsgToLog(L_DEBUG, "\n!!!!! Unknown exception in %s !!!!!\n\n", where);
    }
}
