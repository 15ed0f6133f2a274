#include "monitor/base/json_text.h"

#include <json/writer.h>

#include <memory>
#include <sstream>

namespace monitor {

std::string compact(const Json::Value& value) {
    // Made once per thread: setting a writer and a stream up costs more than
    // writing a round's line.
    thread_local const std::unique_ptr<Json::StreamWriter> writer = [] {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        b["emitUTF8"] = true;
        return std::unique_ptr<Json::StreamWriter>(b.newStreamWriter());
    }();
    thread_local std::ostringstream out;
    out.str(std::string());
    writer->write(value, &out);
    return out.str();
}

}  // namespace monitor
