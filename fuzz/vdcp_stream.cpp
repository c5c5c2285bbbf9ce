// Fuzz target: one VDCP connection's byte stream, cut into reads at
// arbitrary points, through the frame assembler and the command port's
// dispatch, on the simulated board.
//
// Input: a sequence of reads. Each starts with a control byte:
//   bit 7      the 10 ms limit between pieces of one frame ran out before this read
//   bits 0-6   0: the client drops the connection here and a new one takes
//              the command port back (a fresh assembler); 127: the read takes
//              as much as the buffer has room for; else the read's length
// followed by that many bytes of the stream (fewer at the end of the input).
//
// Checked for every answer: a reply fits the buffer and is a well-formed,
// check-summed frame of exactly the length sent; a refusal carries one
// of the NAK flags the connection sends.
#include "fuzz/FuzzRig.h"
#include "server/VDCPFrameAssembler.h"
#include "server/VDCPServer.h"
#include "vdcp/VDCPComPort.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

void CheckReply(const BYTE* reply, int len)
{
    FuzzRequire(len <= VDCP_RECV_BUFFER, "reply longer than the receive buffer");
    FuzzRequire(len >= 5, "reply shorter than a frame");
    FuzzRequire(reply[0] == VDCP_STX, "reply does not start with STX");
    FuzzRequire(len == reply[1] + 3, "reply length differs from its byte count");
    const VDCPCommand& frame = *reinterpret_cast<const VDCPCommand*>(reply);
    FuzzRequire(frame.IsCSValid(), "reply checksum wrong");
}

bool KnownNak(BYTE flags)
{
    return flags == vdNakTimeout || flags == vdNakOverrunErr || flags == vdNakUndefinedErr ||
           flags == vdNakChecksumErr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzRig& rig = FuzzRig::Get();
    {
        VDCPComPort port(&rig.Server());
        auto assembler = std::make_unique<VDCPFrameAssembler>();
        VDCPFrameAssembler::Clock::time_point now{};
        size_t at = 0;
        while (at < size) {
            const uint8_t control = data[at++];
            const int code = control & 0x7F;
            if (control & 0x80) now += VDCPFrameAssembler::kFrameTimeout + std::chrono::milliseconds(1);
            if (code == 0) {
                assembler = std::make_unique<VDCPFrameAssembler>();
                continue;
            }
            size_t len = code == 127 ? assembler->SpaceLeft() : size_t(code);
            len = std::min({len, assembler->SpaceLeft(), size - at});
            if (len == 0) break;
            memcpy(assembler->Space(), data + at, len);
            at += len;
            switch (assembler->Received(len, now)) {
            case VDCPFrameAssembler::Step::More:
                break;
            case VDCPFrameAssembler::Step::Refuse:
                FuzzRequire(KnownNak(assembler->NakFlags()), "NAK with unknown flags");
                break;
            case VDCPFrameAssembler::Step::Frame: {
                const int r = port.ExecVDCPCommand(assembler->Frame());
                if (r > 0) CheckReply(assembler->Bytes(), r);
                assembler->Discard();
                break;
            }
            }
        }
    }
    rig.ClearMedia();
    return 0;
}
