// The link where the build found no MQTT client library (the board build
// without libmosquitto in its sysroot): HostApp refuses a configuration
// asking for it before anything is opened.
#include "monitor/upstream/upstream_link.h"

namespace monitor {

bool mqtt_supported() {
    return false;
}

std::unique_ptr<UpstreamLink> make_mqtt_link(boost::asio::io_context&, const MqttConfig&,
                                             const std::vector<DeviceConfig>&, UpstreamOutbox&,
                                             ValuesSource, MessageSink, UpstreamLink::Changed) {
    return nullptr;
}

}  // namespace monitor
