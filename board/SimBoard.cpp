// SimBoard: the facade. It resolves descriptors and paths to nodes and hands
// every call to the part that plays its role.
#include "board/SimBoard.h"

#include "board/SimSupport.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

using simboard::Fail;
using simboard::NodeType;

namespace {

std::vector<std::unique_ptr<SimNode>> MakeNodes(const SimBoardConfig& config)
{
    std::vector<std::unique_ptr<SimNode>> nodes;
    const int total = std::max(0, config.outputs) + std::max(0, config.inputs);
    for (int i = 0; i < total; ++i) {
        nodes.emplace_back(new SimNode());
        nodes.back()->number = i;
        nodes.back()->output = i < config.outputs;
    }
    return nodes;
}

std::unique_ptr<SimOutputWriter> MakeWriter(const SimBoardConfig& config, int nodes)
{
    if (config.frameLog.empty() && config.preview.empty()) return nullptr;
    return std::unique_ptr<SimOutputWriter>(new SimOutputWriter(nodes, config.outputQueue));
}

}  // namespace

SimBoard::SimBoard(const SimBoardConfig& cfg)
    : config(cfg),
      nodes(MakeNodes(config)),
      faults(int(nodes.size())),
      files(int(nodes.size()), faults),
      select(nodes, files, faults),
      card(nodes, faults, SoundCadence(config.frameRateNum, config.frameRateDen, SimSoundCard::kRate)),
      loopback(config),
      writer(MakeWriter(config, int(nodes.size()))),
      observers(nodes, writer.get()),
      clocks(config, nodes, select, card, loopback, observers, writer.get()),
      buffers(config, faults, select, clocks, loopback)
{
}

SimBoard::~SimBoard()
{
    // A test that held the writer must not keep the board from going.
    HoldOutputWriter(false);
    for (auto& np : nodes) buffers.Teardown(*np);
    // The parts go in reverse order: the writer after the clocks that fed it,
    // the descriptors (and the buffer memory in them) last.
}

void SimBoard::HoldOutputWriter(bool held)
{
    if (writer) writer->Hold(held);
}

std::string SimBoard::OutputNode(int index) const { return "/dev/video" + std::to_string(index); }
std::string SimBoard::InputNode(int index) const { return "/dev/video" + std::to_string(config.outputs + index); }

// ---- descriptors ----

int SimBoard::Stat(const char* path, struct stat* st)
{
    if (!st) return Fail(EFAULT);
    const int node = files.NodeOf(path);
    if (node < 0) return Fail(ENOENT);
    memset(st, 0, sizeof(*st));
    st->st_mode = S_IFCHR | 0660;
    st->st_rdev = makedev(81, unsigned(node));
    return 0;
}

int SimBoard::Open(const char* path, int flags)
{
    const int number = files.NodeOf(path);
    if (number < 0) return Fail(ENOENT);
    SimDescriptorTable::OpenFile file;
    if (files.Add(number, flags, file) < 0) return -1;
    SimNode& node = NodeAt(number);
    std::lock_guard<std::mutex> lk(node.mtx);
    ++node.openCount;
    node.openSeq = file.openId;
    return file.fd;
}

int SimBoard::Close(int fd)
{
    SimDescriptorTable::OpenFile file;
    if (!files.Remove(fd, file)) return -1;
    buffers.Closed(NodeAt(file.node), file);
    return ::close(fd);
}

// ---- ioctl ----

int SimBoard::Ioctl(int fd, unsigned long request, void* arg)
{
    SimDescriptorTable::OpenFile file;
    if (!files.Lookup(fd, file)) return -1;
    if (!arg) return Fail(EFAULT);
    SimNode& node = NodeAt(file.node);
    switch (request) {
    case VIDIOC_QUERYCAP: return QueryCap(node, static_cast<v4l2_capability*>(arg));
    case VIDIOC_G_FMT: return GetFormat(node, static_cast<v4l2_format*>(arg));
    case VIDIOC_G_PARM: return GetParm(node, static_cast<v4l2_streamparm*>(arg));
    case VIDIOC_REQBUFS: return buffers.ReqBufs(node, file, static_cast<v4l2_requestbuffers*>(arg));
    case VIDIOC_QUERYBUF: return buffers.QueryBuf(node, static_cast<v4l2_buffer*>(arg));
    case VIDIOC_QBUF: return buffers.QBuf(node, file, static_cast<v4l2_buffer*>(arg));
    case VIDIOC_DQBUF: return buffers.DQBuf(node, file, static_cast<v4l2_buffer*>(arg));
    case VIDIOC_STREAMON: return buffers.StreamOn(node, file, static_cast<const int*>(arg));
    case VIDIOC_STREAMOFF: return buffers.StreamOff(node, file, static_cast<const int*>(arg));
    default: return Fail(ENOTTY);
    }
}

int SimBoard::QueryCap(const SimNode& node, v4l2_capability* cap) const
{
    memset(cap, 0, sizeof(*cap));
    snprintf(reinterpret_cast<char*>(cap->driver), sizeof(cap->driver), "simboard");
    snprintf(reinterpret_cast<char*>(cap->card), sizeof(cap->card), "SV7 simulated channel %d", node.number);
    snprintf(reinterpret_cast<char*>(cap->bus_info), sizeof(cap->bus_info), "sim:%d", node.number);
    cap->version = 0x050a00;
    cap->device_caps = (node.output ? V4L2_CAP_VIDEO_OUTPUT : V4L2_CAP_VIDEO_CAPTURE) | V4L2_CAP_STREAMING;
    cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
    return 0;
}

int SimBoard::GetFormat(SimNode& node, v4l2_format* fmt)
{
    if (faults.Faulted(node.number, SimVideoOp::GFmt)) return -1;
    if (fmt->type != NodeType(node.output)) return Fail(EINVAL);
    memset(&fmt->fmt, 0, sizeof(fmt->fmt));
    v4l2_pix_format& pix = fmt->fmt.pix;
    pix.width = uint32_t(config.width);
    pix.height = uint32_t(config.height);
    pix.pixelformat = V4L2_PIX_FMT_UYVY;
    pix.field = config.field;
    pix.bytesperline = uint32_t(2 * config.width);
    pix.sizeimage = uint32_t(config.PictureBytes());
    pix.colorspace = config.PictureLines() >= 720 ? V4L2_COLORSPACE_REC709 : V4L2_COLORSPACE_SMPTE170M;
    return 0;
}

int SimBoard::GetParm(SimNode& node, v4l2_streamparm* parm)
{
    if (faults.Faulted(node.number, SimVideoOp::GParm)) return -1;
    if (parm->type != NodeType(node.output)) return Fail(EINVAL);
    memset(&parm->parm, 0, sizeof(parm->parm));
    // Time per frame is the reciprocal of the frame rate: 1/25, 1001/30000.
    v4l2_fract tpf;
    tpf.numerator = config.frameRateDen;
    tpf.denominator = config.frameRateNum;
    if (node.output) {
        parm->parm.output.capability = V4L2_CAP_TIMEPERFRAME;
        parm->parm.output.timeperframe = tpf;
    } else {
        parm->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
        parm->parm.capture.timeperframe = tpf;
    }
    return 0;
}

// ---- mapping ----

void* SimBoard::Mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    SimDescriptorTable::OpenFile file;
    if (!files.Lookup(fd, file)) return MAP_FAILED;
    uint64_t allocation = 0;
    void* p = buffers.Mmap(NodeAt(file.node), file, addr, length, prot, flags, offset, allocation);
    if (p != MAP_FAILED) files.AddMapping(p, file.node, allocation);
    return p;
}

int SimBoard::Munmap(void* addr, size_t length)
{
    int node = -1;
    uint64_t allocation = 0;
    const bool ours = files.RemoveMapping(addr, node, allocation);
    const int r = ::munmap(addr, length);
    const int err = errno;
    if (ours) buffers.Unmapped(NodeAt(node), allocation);
    errno = err;
    return r;
}
