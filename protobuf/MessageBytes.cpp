#include "protobuf/MessageBytes.h"

#include <google/protobuf/message.h>

#include <limits>

std::vector<uint8_t> SerializeMessage(const google::protobuf::Message& message)
{
    const size_t size = message.ByteSizeLong();
    if (size == 0 || size > static_cast<size_t>(std::numeric_limits<int>::max()))
        return {};
    std::vector<uint8_t> bytes(size);
    // ByteSizeLong cached the sizes; serialise without computing them again.
    message.SerializeWithCachedSizesToArray(bytes.data());
    return bytes;
}

bool ParseMessage(google::protobuf::Message& message, const void* data, size_t length)
{
    if (length > static_cast<size_t>(std::numeric_limits<int>::max()))
        return false;
    if (length == 0) {
        message.Clear();
        return true;
    }
    return data != nullptr && message.ParseFromArray(data, static_cast<int>(length));
}

bool ParseMessage(google::protobuf::Message& message, const std::vector<uint8_t>& bytes)
{
    return ParseMessage(message, bytes.data(), bytes.size());
}
