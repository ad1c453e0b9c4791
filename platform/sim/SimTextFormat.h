// Reading a simulation's messages from protobuf text format, with the place
// of the first error, for the scenario file and the control port's text requests.
#pragma once

#include <google/protobuf/message.h>

#include <string>

namespace sim {

// Replaces `*message` with `text`; false with "line L column C: reason".
bool ParseTextFormat(const std::string& text, google::protobuf::Message* message, std::string* error);

} // namespace sim
