#include "channels/OnAirFaultLog.h"

#include "shell/Log.h"

void OnAirFaultLog::Note(Fault fault, uint64_t n, int64_t nowNs)
{
    if (n == 0 || fault < 0 || fault >= kFaults) return;
    counts[fault] += n;
    if (!wroteLine || nowNs - lastLineNs >= kIntervalNs) Write(nowNs);
}

void OnAirFaultLog::Tick(int64_t nowNs)
{
    if (Pending() && nowNs - lastLineNs >= kIntervalNs) Write(nowNs);
}

void OnAirFaultLog::Flush(int64_t nowNs)
{
    if (Pending()) Write(nowNs);
}

bool OnAirFaultLog::Pending() const
{
    for (uint64_t c : counts)
        if (c > 0) return true;
    return false;
}

void OnAirFaultLog::Write(int64_t nowNs)
{
    const unsigned long long notReady = counts[PictureNotReady], late = counts[OutputLate];
    if (notReady + late > 0)
        MsgToLog(L_ERROR, "%sREPEAT ON AIR: %llu frame(s) (picture not ready: %llu, output late: %llu)\n", who.c_str(),
                 notReady + late, notReady, late);
    if (counts[AudioUnderrun] > 0)
        MsgToLog(L_ERROR, "%sAUDIO UNDERRUN ON AIR: %llu\n", who.c_str(),
                 static_cast<unsigned long long>(counts[AudioUnderrun]));
    for (uint64_t& c : counts) c = 0;
    wroteLine = true;
    lastLineNs = nowNs;
}
