// VDCPComPort: the motion commands (Step, Jog, Vari-play) on the selected
// playback port. Every one is answered with ACK; success and failure show in
// the status words.
//
// Data bytes, as this server reads them:
//   Step       10 05  none
//   Jog        10 07  one byte, the frames to move as a signed (two's
//                     complement) number: 0x01 one frame forward, 0xFF one
//                     back; bytes after it are not read
//   Vari-play  10 08  three bytes, the speed as a signed (two's complement)
//                     24-bit number, most significant byte first, in
//                     1/65536ths of play speed: 0x010000 play speed forward,
//                     0x008000 half speed, 0x030000 three times, 0xFF0000
//                     play speed in reverse; 0 stills the clip
#include "vdcp/VDCPComPort.h"

#include "vdcp/VDCPSignalPort.h"
#include "shell/Log.h"

#include <cstdlib>

namespace {
// One play speed in the speed field of Vari-play.
constexpr int32_t kPlaySpeedUnit = 0x010000;
// The fastest variable play, as slow-motion controllers allow: three times
// play speed either way.
constexpr int32_t kMaxSpeedField = 3 * kPlaySpeedUnit;
}  // namespace

int VDCPComPort::Step(VDCPCommand&)
{
    if (VDCPSignalPort* p = TransportTarget("STEP")) p->Jog(1, true);
    return 0;
}

int VDCPComPort::Jog(VDCPCommand& com)
{
    VDCPSignalPort* p = TransportTarget("JOG");
    if (!p) return 0;
    if (VdcpDataLength(com) < 1) {
        stat.SetPs3(ps3_IllegalValue);
        MsgToLog(L_WARN, "Port %i: JOG refused: no frame count.\n", p->GetPortNum());
        return 0;
    }
    p->Jog(int(int8_t(*VdcpData(com, 0))), false);
    return 0;
}

int VDCPComPort::VariPlay(VDCPCommand& com)
{
    VDCPSignalPort* p = TransportTarget("VARI PLAY");
    if (!p) return 0;
    if (VdcpDataLength(com) < 3) {
        stat.SetPs3(ps3_IllegalValue);
        MsgToLog(L_WARN, "Port %i: VARI PLAY refused: the speed needs 3 bytes, %i given.\n", p->GetPortNum(),
                 VdcpDataLength(com));
        return 0;
    }
    const BYTE* d = VdcpData(com, 0);
    int32_t field = int32_t(uint32_t(d[0]) << 16 | uint32_t(d[1]) << 8 | d[2]);
    if (field & 0x800000) field -= 0x1000000;   // sign of the 24-bit field
    if (std::abs(field) > kMaxSpeedField) {
        stat.SetPs3(ps3_IllegalValue);
        MsgToLog(L_WARN, "Port %i: VARI PLAY refused: speed %.4f is beyond three times play speed.\n",
                 p->GetPortNum(), double(field) / kPlaySpeedUnit);
        return 0;
    }
    p->VariPlay(double(field) / kPlaySpeedUnit);
    return 0;
}
