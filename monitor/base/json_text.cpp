#include "monitor/base/json_text.h"

#include <json/writer.h>

namespace monitor {

std::string compact(const Json::Value& value) {
    // Made once: setting a builder up costs more than writing a round's line.
    static const Json::StreamWriterBuilder builder = [] {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        b["emitUTF8"] = true;
        return b;
    }();
    return Json::writeString(builder, value);
}

}  // namespace monitor
