#include "web/StatusCollector.h"

#include "channels/DeviceRegistry.h"
#include "server/VDCPServer.h"
#include "shell/TimecodeRule.h"

#include <map>

StatusCollector::StatusCollector(VDCPServer& server) : srv(server), started(std::chrono::steady_clock::now()) {}

StationStatus StatusCollector::Collect(bool countProbeQueue)
{
    StationStatus st;
    st.version = ZZ_VERSION;
    st.uptimeSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    st.dropFrame = TimecodeRule::HouseDropFrame();
    st.vdcpClients = srv.ClientCount(protoVDCP);
    st.quarnClients = srv.ClientCount(protoQuarn);
    st.catalogueSize = srv.QueryIdListSize();
    st.localDisabled = srv.LocalDisabled();
    if (countProbeQueue) {
        std::vector<VdcpId> processed;
        srv.QueryProcessedIdList(processed);
        const size_t all = srv.QueryIdListSize();
        st.probeQueue = all > processed.size() ? long(all - processed.size()) : 0;
    }

    std::map<std::string, DeviceSnapshot> live;
    for (DeviceSnapshot& s : DeviceRegistry::Instance().Describe()) live[s.node] = std::move(s);

    DeviceRegistry& registry = DeviceRegistry::Instance();
    auto fill = [&](const std::vector<char*>& nodes, bool input, std::vector<ChannelView>& into) {
        int number = 0;
        for (const char* node : nodes) {
            ChannelView v;
            v.number = ++number;
            v.state.node = node;
            v.state.input = input;
            auto it = live.find(node);
            if (it != live.end()) {
                v.open = true;
                v.state = it->second;
            }
            if (std::shared_ptr<DeviceStats> stats = registry.FindStats(node)) {
                v.counts = stats->Read();
                v.hasPicture = !input && v.open && stats->HasThumbnail();
            }
            into.push_back(std::move(v));
        }
    };
    fill(srv.OutputDevices(), false, st.outputs);
    fill(srv.InputDevices(), true, st.inputs);
    return st;
}

bool StatusCollector::Thumbnail(int number, ::Thumbnail& out)
{
    const std::vector<char*>& outputs = srv.OutputDevices();
    if (number < 1 || size_t(number) > outputs.size()) return false;
    std::shared_ptr<DeviceStats> stats = DeviceRegistry::Instance().FindStats(outputs[size_t(number) - 1]);
    return stats && stats->Thumbnail(out);
}
