#include "protobuf/MessageBytes.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/wire_format_lite.h>

#include <limits>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;

// A field of two bytes on the wire can become an object of two hundred once
// parsed. No message of ours comes near this many fields, and this many cost
// less memory than the longest request a port accepts.
constexpr int64_t kMaxElements = int64_t{1} << 20;
// The parser's own nesting limit.
constexpr int kMaxDepth = 100;

enum class Count { Within, TooMany, Malformed };

// Counts the fields of one message, nested messages and groups included, up
// to its end or to `endTag`. Unknown fields count too: they are kept.
Count CountElements(CodedInputStream& in, const Descriptor* type, int depth, uint32_t endTag, int64_t& count)
{
    for (;;) {
        const uint32_t tag = in.ReadTag();
        if (tag == 0)
            return endTag == 0 && in.ConsumedEntireMessage() ? Count::Within : Count::Malformed;
        if (tag == endTag)
            return Count::Within;
        if (++count > kMaxElements)
            return Count::TooMany;
        const int number = WireFormatLite::GetTagFieldNumber(tag);
        const FieldDescriptor* field = type != nullptr ? type->FindFieldByNumber(number) : nullptr;
        Count nested = Count::Within;
        switch (WireFormatLite::GetTagWireType(tag)) {
        case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: {
            uint32_t length = 0;
            if (!in.ReadVarint32(&length))
                return Count::Malformed;
            if (field == nullptr || field->type() != FieldDescriptor::TYPE_MESSAGE) {
                // A packed run of numbers: at least a byte each on the wire, up to eight parsed.
                if (field != nullptr && field->is_repeated()
                    && field->cpp_type() != FieldDescriptor::CPPTYPE_STRING
                    && (count += length) > kMaxElements)
                    return Count::TooMany;
                if (!in.Skip(static_cast<int>(length)))
                    return Count::Malformed;
                break;
            }
            if (depth >= kMaxDepth || length > static_cast<uint32_t>(std::numeric_limits<int>::max()))
                return Count::Malformed;
            const CodedInputStream::Limit limit = in.PushLimit(static_cast<int>(length));
            nested = CountElements(in, field->message_type(), depth + 1, 0, count);
            in.PopLimit(limit);
            break;
        }
        case WireFormatLite::WIRETYPE_START_GROUP:
            if (depth >= kMaxDepth)
                return Count::Malformed;
            nested = CountElements(in, nullptr, depth + 1,
                WireFormatLite::MakeTag(number, WireFormatLite::WIRETYPE_END_GROUP), count);
            break;
        case WireFormatLite::WIRETYPE_END_GROUP:
            return Count::Malformed;
        default:
            if (!WireFormatLite::SkipField(&in, tag))
                return Count::Malformed;
            break;
        }
        if (nested != Count::Within)
            return nested;
    }
}

// Only a count past the bound refuses: what is malformed the parser refuses itself.
bool HasTooManyElements(const google::protobuf::Message& message, const void* data, int length)
{
    CodedInputStream in(static_cast<const uint8_t*>(data), length);
    int64_t count = 0;
    return CountElements(in, message.GetDescriptor(), 0, 0, count) == Count::TooMany;
}

} // namespace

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
    if (data == nullptr)
        return false;
    if (HasTooManyElements(message, data, static_cast<int>(length))) {
        message.Clear();
        return false;
    }
    return message.ParseFromArray(data, static_cast<int>(length));
}

bool ParseMessage(google::protobuf::Message& message, const std::vector<uint8_t>& bytes)
{
    return ParseMessage(message, bytes.data(), bytes.size());
}
