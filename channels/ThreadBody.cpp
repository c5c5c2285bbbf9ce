#include "channels/ThreadBody.h"

#include "shell/Log.h"

void LogCurrentException(const char* where)
{
    try {
        throw;
    } catch (const std::exception& e) {
        MsgToLog(L_DEBUG, "\n!!!!! C++ Exception in %s, what='%s' !!!!!\n\n", where, e.what());
    } catch (...) {
        MsgToLog(L_DEBUG, "\n!!!!! Unknown exception in %s !!!!!\n\n", where);
    }
}
