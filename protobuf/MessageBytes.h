// Serialising a protocol message into bytes of its exact size, and parsing one
// back: the one way every port and every save file turns messages into bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace google::protobuf {
class Message;
}

// The bytes of `message`, exactly as long as its computed size.
std::vector<uint8_t> SerializeMessage(const google::protobuf::Message& message);

// Clears `message` and reads `length` bytes into it; false when they do not
// parse, or hold more fields than any message of ours (counted before parsing).
// Zero bytes parse into a message with every field absent.
bool ParseMessage(google::protobuf::Message& message, const void* data, size_t length);
bool ParseMessage(google::protobuf::Message& message, const std::vector<uint8_t>& bytes);
