#include "server/VDCPFrameAssembler.h"

constexpr VDCPFrameAssembler::Clock::duration VDCPFrameAssembler::kFrameTimeout;

VDCPFrameAssembler::Step VDCPFrameAssembler::Received(size_t got, Clock::time_point now)
{
    if (!timerOn) {
        timerOn = true;
        firstPiece = now;
    } else if (now - firstPiece > kFrameTimeout) {
        // The late piece goes with the frame it was meant to finish.
        return Refuse(vdNakTimeout, vdCommTimeout);
    }
    if (got > SpaceLeft()) got = SpaceLeft();
    held += int(got);
    if (held >= VDCP_RECV_BUFFER) return Refuse(vdNakOverrunErr, vdBufferOverflow);
    if (buffer[0] != VDCP_STX) return Refuse(vdNakUndefinedErr, vdInvalidCommand);
    if (held < 2 || held <= Frame().bc + 2) return Step::More;   // the rest is still on its way
    if (!Frame().IsCSValid()) return Refuse(vdNakChecksumErr, vdInvalidCommand);
    return Step::Frame;
}

VDCPFrameAssembler::Step VDCPFrameAssembler::Refuse(BYTE flags, VDCPError err)
{
    nakFlags = flags;
    error = err;
    Discard();
    return Step::Refuse;
}

void VDCPFrameAssembler::Discard()
{
    held = 0;
    timerOn = false;
}
