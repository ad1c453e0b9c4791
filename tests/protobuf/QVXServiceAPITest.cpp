/*
 * Pins down the wire format of the service's protobuf messages and how SerializeMessage and
 * ParseMessage treat it. Where a test needs exact or unusual input, such as unknown fields, broken
 * UTF-8 or very long lists, it builds the bytes by hand with PutKey and PutVarint, parses them,
 * and then looks at the fields or serializes again and compares. Nested messages are built from
 * the inside out, because a length stands before the content it counts. The descriptor tests
 * compare the compiled schema with literal names, numbers and types. The tests share no state and
 * need no order.
 */
#include "protobuf/QVXServiceAPI.h"
#include "protobuf/MessageBytes.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>

using namespace qvxapi;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

namespace {

// Appends a varint to raw wire bytes.
void PutVarint(std::string& out, uint64_t value)
{
    // Seven bits go into each byte, lowest first, and the top bit says that more follow: 150
    // becomes 96 01.
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// The low three bits of a key hold the wire type, here 0 for a varint or 2 for a length-delimited
// value; the field number sits above them. Field 6 with type 2 gives 50, the byte 32. From field
// 16 on, a key takes two bytes.
void PutKey(std::string& out, int field, int wireType)
{
    PutVarint(out, static_cast<uint64_t>(field) * 8 + wireType);
}

} // namespace

TEST(QVXServiceAPI, SavedRecordStartsWithPresentZeroCommandType)
{
    APICommand record;
    // Setting the field to its zero value still marks it present, so it is written: 08 is field 1
    // as a varint, 00 its value. A field without presence would be dropped at zero and the record
    // would be empty.
    record.set_command_type(APICommand::COMMAND_TYPE_UNSPECIFIED);
    const std::vector<uint8_t> bytes = SerializeMessage(record);
    ASSERT_EQ(bytes.size(), 2u);
    EXPECT_EQ(bytes[0], 0x08);
    EXPECT_EQ(bytes[1], 0x00);

    // The same record with a camera still begins with those two bytes.
    record.add_cameras()->set_model_name("X");
    const std::vector<uint8_t> withCamera = SerializeMessage(record);
    ASSERT_GE(withCamera.size(), 2u);
    EXPECT_EQ(withCamera[0], 0x08);
    EXPECT_EQ(withCamera[1], 0x00);
}

TEST(QVXServiceAPI, PresenceSurvivesRoundTrip)
{
    APICommand sent;
    // The values set here are all defaults, so only presence tracking can carry them over the
    // wire. A receiver can then tell "set brightness to 0" from "brightness not mentioned".
    sent.add_scenes()->set_brightness(0);
    sent.mutable_scenes(0)->set_is_main_preview(false);
    sent.mutable_global_settings()->set_transition_length(0);

    APICommand received;
    ASSERT_TRUE(ParseMessage(received, SerializeMessage(sent)));
    ASSERT_EQ(received.scenes_size(), 1);
    EXPECT_TRUE(received.scenes(0).has_brightness());
    EXPECT_TRUE(received.scenes(0).has_is_main_preview());
    EXPECT_FALSE(received.scenes(0).has_contrast());
    EXPECT_FALSE(received.scenes(0).has_id());
    EXPECT_TRUE(received.has_global_settings());
    EXPECT_TRUE(received.global_settings().has_transition_length());
    EXPECT_FALSE(received.global_settings().has_log_level());
    EXPECT_FALSE(received.has_command_type());
    // An unset enum reads as its default, so the value alone cannot show whether it was sent;
    // has_command_type() can.
    EXPECT_EQ(received.command_type(), APICommand::COMMAND_TYPE_UNSPECIFIED);
}

TEST(QVXServiceAPI, ZeroBytesParseIntoEmptyMessage)
{
    APICommand command;
    // Set beforehand to show that parsing replaces the old content instead of merging into it.
    // Zero bytes are a valid message with nothing set, and a null pointer is accepted with length
    // 0.
    command.set_command_type(APICommand::SCENE_CREATE);
    ASSERT_TRUE(ParseMessage(command, nullptr, 0));
    EXPECT_FALSE(command.has_command_type());
    EXPECT_EQ(command.scenes_size(), 0);
}

TEST(QVXServiceAPI, UnknownFieldsAreKeptAndWrittenAgain)
{
    std::string wire;
    PutKey(wire, 1, 0);
    PutVarint(wire, APICommand::SERVICE_LOG_MESSAGE);
    // The schema gives APICommand no field 42, so this stands for a field from a peer with a newer
    // schema.
    PutKey(wire, 42, 0);
    PutVarint(wire, 7);

    APICommand command;
    ASSERT_TRUE(ParseMessage(command, wire.data(), wire.size()));
    EXPECT_EQ(command.command_type(), APICommand::SERVICE_LOG_MESSAGE);
    const std::vector<uint8_t> again = SerializeMessage(command);
    // C++ protobuf writes unknown fields after the known ones, which is the order `wire` was built
    // in. With field 42 put first, the bytes would come back in another order and this comparison
    // would fail.
    EXPECT_EQ(std::string(again.begin(), again.end()), wire);
}

TEST(QVXServiceAPI, InvalidUtf8InAnyStringFailsTheWholeMessage)
{
    // C3 opens a two-byte UTF-8 sequence, whose second byte must lie in 80 to BF; 28 does not.
    const std::string bad = "\xC3\x28";
    {
        std::string wire;
        PutKey(wire, 1, 0);
        PutVarint(wire, APICommand::SERVICE_LOG_MESSAGE);
        // Field 4 is log_message, a string directly in the command.
        PutKey(wire, 4, 2);
        PutVarint(wire, bad.size());
        wire += bad;
        APICommand command;
        EXPECT_FALSE(ParseMessage(command, wire.data(), wire.size()));
    }
    {
        // Inside a repeated sub-message.
        std::string camera;
        // The camera becomes 3A 02 C3 28, and the command around it 32 04 3A 02 C3 28. One bad
        // string at this depth must fail the outer parse as well.
        PutKey(camera, 7, 2);
        PutVarint(camera, bad.size());
        camera += bad;
        std::string wire;
        PutKey(wire, 6, 2);
        PutVarint(wire, camera.size());
        wire += camera;
        APICommand command;
        EXPECT_FALSE(ParseMessage(command, wire.data(), wire.size()));
    }
    {
        // A bytes field takes any bytes.
        std::string stream;
        // Field 8 is frame_buffer within the stream and, further down, input_streams within the
        // command, so both keys are the byte 42. Image data is seldom valid UTF-8, which is why
        // the field has to be of type bytes.
        PutKey(stream, 8, 2);
        PutVarint(stream, bad.size());
        stream += bad;
        std::string wire;
        PutKey(wire, 8, 2);
        PutVarint(wire, stream.size());
        wire += stream;
        APICommand command;
        ASSERT_TRUE(ParseMessage(command, wire.data(), wire.size()));
        EXPECT_EQ(command.input_streams(0).frame_buffer(), bad);
    }
}

TEST(QVXServiceAPI, EnumsKeepValuesOutsideTheirTable)
{
    std::string wire;
    PutKey(wire, 1, 0);
    // No command type has the number 150. An open enum keeps it in the field; a closed one would
    // move it to the unknown fields, and has_command_type() would be false.
    PutVarint(wire, 150);
    APICommand command;
    ASSERT_TRUE(ParseMessage(command, wire.data(), wire.size()));
    EXPECT_TRUE(command.has_command_type());
    EXPECT_EQ(static_cast<int>(command.command_type()), 150);
    const std::vector<uint8_t> again = SerializeMessage(command);
    EXPECT_EQ(std::string(again.begin(), again.end()), wire);
}

TEST(QVXServiceAPI, RepeatedScalarsParseUnpackedAndPacked)
{
    // Unpacked form: each number comes with its own key. Protobuf parsers must accept both forms
    // of a repeated number, whichever one the schema makes them write.
    std::string unpacked;
    for (int z : {3, 1, 2}) {
        PutKey(unpacked, 25, 0);
        PutVarint(unpacked, z);
    }
    APIScene fromUnpacked;
    ASSERT_TRUE(ParseMessage(fromUnpacked, unpacked.data(), unpacked.size()));

    APIScene packed;
    for (int z : {3, 1, 2})
        packed.add_rearranged_zorder(z);
    const std::vector<uint8_t> packedBytes = SerializeMessage(packed);
    ASSERT_FALSE(packedBytes.empty());
    // The key 202 is written as CA 01. A key from 128 to 255 has its top bit set already, so its
    // first byte equals the key itself and one byte is enough to compare.
    EXPECT_EQ(packedBytes[0], 25 * 8 + 2); // written packed: one length-delimited entry
    APIScene fromPacked;
    ASSERT_TRUE(ParseMessage(fromPacked, packedBytes));

    ASSERT_EQ(fromUnpacked.rearranged_zorder_size(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(fromUnpacked.rearranged_zorder(i), fromPacked.rearranged_zorder(i));
}

TEST(QVXServiceAPI, SchemaHasItsMessagesAndEnums)
{
    const auto* file = APICommand::descriptor()->file();
    EXPECT_EQ(file->package(), "qvxservice.common.protobuf");
    EXPECT_EQ(file->message_type_count(), 15);
    EXPECT_EQ(file->dependency_count(), 0);
    int enums = 0;
    // Walking the file's top-level messages reaches the whole schema as long as none has nested
    // messages, which is checked for each.
    for (int i = 0; i < file->message_type_count(); ++i) {
        const Descriptor* message = file->message_type(i);
        EXPECT_EQ(message->nested_type_count(), 0) << message->name();
        // Counts enums declared inside messages; one at file level would not be part of the total.
        enums += message->enum_type_count();
        for (int f = 0; f < message->field_count(); ++f) {
            const FieldDescriptor* field = message->field(f);
            // Repeated fields have no presence in protobuf, so they are left out. A singular field
            // that lost its presence would no longer be sent when set to zero, false or an empty
            // string.
            if (!field->is_repeated()) {
                EXPECT_TRUE(field->has_presence()) << message->name() << "." << field->name();
            }
        }
    }
    EXPECT_EQ(enums, 24);
    EXPECT_EQ(APICommand::CommandType_descriptor()->value_count(), 114);
}

// One field as peers expect it. Protobuf identifies a field on the wire by number, and the type
// decides how its bytes are read; the name serves to look it up here.
struct FieldCase {
    const Descriptor* message;
    const char* name;
    int number;
    FieldDescriptor::Type type;
    bool repeated;
};

// A renumbered field would still pass a round trip within one build, since both ends change
// together. Comparing with literals is what shows the break towards other programs.
TEST(QVXServiceAPI, FieldNumbersAndTypesAreTheWireFormat)
{
    using T = FieldDescriptor;
    const FieldCase cases[] = {
        {APICommand::descriptor(), "command_type", 1, T::TYPE_ENUM, false},
        {APICommand::descriptor(), "log_message", 4, T::TYPE_STRING, false},
        {APICommand::descriptor(), "input_streams", 8, T::TYPE_MESSAGE, true},
        {APICommand::descriptor(), "win_user_data_dir_path", 11, T::TYPE_STRING, false},
        {APIResponse::descriptor(), "analytics", 4, T::TYPE_MESSAGE, false},
        {APIResponse::descriptor(), "proxies", 9, T::TYPE_MESSAGE, true},
        {APIStreamRequest::descriptor(), "host_pid", 2, T::TYPE_INT32, false},
        {APIStreamRequest::descriptor(), "total_status_duration", 6, T::TYPE_INT32, false},
        {APICamera::descriptor(), "connection_type", 6, T::TYPE_ENUM, false},
        {APICamera::descriptor(), "frame_modifier", 11, T::TYPE_MESSAGE, false},
        {APICamera::descriptor(), "camera_settings", 16, T::TYPE_MESSAGE, true},
        {APICamera::descriptor(), "is_pivra", 23, T::TYPE_BOOL, false},
        {APICamera::descriptor(), "streaming_rejected", 25, T::TYPE_BOOL, false},
        {APICameraSetting::descriptor(), "valid_values", 4, T::TYPE_INT32, true},
        {APICameraSetting::descriptor(), "valid_value_descriptions", 5, T::TYPE_STRING, true},
        {APIScene::descriptor(), "id", 4, T::TYPE_INT32, false},
        {APIScene::descriptor(), "name", 12, T::TYPE_STRING, false},
        {APIScene::descriptor(), "source_move_x", 15, T::TYPE_DOUBLE, false},
        {APIScene::descriptor(), "source_resize_delta", 21, T::TYPE_DOUBLE, false},
        {APIScene::descriptor(), "rearranged_zorder", 25, T::TYPE_INT32, true},
        {APIInputStream::descriptor(), "id", 3, T::TYPE_INT32, false},
        {APIInputStream::descriptor(), "frame_buffer", 8, T::TYPE_BYTES, false},
        {APIProxy::descriptor(), "host_pid", 1, T::TYPE_INT32, false},
        {APIFrameModifier::descriptor(), "show", 6, T::TYPE_BOOL, false},
        {APIFrameLayout::descriptor(), "y1", 4, T::TYPE_DOUBLE, false},
        {APIFrameCrop::descriptor(), "height", 4, T::TYPE_INT32, false},
        {APIFrameCrop::descriptor(), "tX0", 5, T::TYPE_DOUBLE, false},
        {APIFrameCrop::descriptor(), "tY1", 8, T::TYPE_DOUBLE, false},
        {APIFrameRotation::descriptor(), "type", 1, T::TYPE_ENUM, false},
        {APIFrameFlip::descriptor(), "type", 1, T::TYPE_ENUM, false},
        {APIAnalytics::descriptor(), "status_screen_history", 1, T::TYPE_ENUM, true},
        {APIAnalytics::descriptor(), "uuid", 12, T::TYPE_STRING, false},
        {APIGlobalSettings::descriptor(), "log_level", 8, T::TYPE_ENUM, false},
        {APIGlobalSettings::descriptor(), "syncCameraTimeOnRecord", 12, T::TYPE_BOOL, false},
        {APIGlobalSettings::descriptor(), "headlessModeEnabled", 13, T::TYPE_BOOL, false},
    };
    for (const FieldCase& c : cases) {
        const FieldDescriptor* field = c.message->FindFieldByName(c.name);
        // Stops the test on a missing name, because the lines below dereference the field.
        ASSERT_NE(field, nullptr) << c.message->name() << "." << c.name;
        EXPECT_EQ(field->number(), c.number) << c.name;
        EXPECT_EQ(field->type(), c.type) << c.name;
        EXPECT_EQ(field->is_repeated(), c.repeated) << c.name;
    }
    // Number 10 belongs to no field of the command.
    EXPECT_EQ(APICommand::descriptor()->FindFieldByNumber(10), nullptr);
}

// The constants come from many enum types; as plain ints they fit into one table.
struct EnumCase {
    int value;
    int expected;
};

TEST(QVXServiceAPI, EnumNumbersAreTheWireFormat)
{
    const EnumCase cases[] = {
        {APICommand::STREAM_REQUEST_UNMUTE, 117},
        {APICommand::CAMERA_LOAD, 224},
        {APICommand::SCENE_SAVE, 323},
        {APICommand::SCENE_SOURCE_UNCROP, 413},
        {APICommand::INPUT_STREAM_SAVE, 511},
        {APICommand::PROXY_GET_PID, 600},
        {APICommand::ANALYTICS_CLEAR_STATS, 701},
        {APICommand::TEST_DISABLE_CAMERA_SETTINGS_AVAILABILITY, 805},
        {APICommand::GLOBAL_SETTINGS_SET, 901},
        {APICommand::SERVICE_DISABLE_HEADLESS_MODE_FOR_TESTING, 1007},
        {APIResponse::ERROR_INVALID_COMMAND, 3},
        {APICamera::PAIRING_DISCONNECT, 9},
        {APICamera::CAPTURE_DEVICE, 3},
        {APICameraSetting::ZOOM, 8},
        {APIScene::CUSTOM, 4},
        {APIInputStream::SCREEN_CAPTURE, 3},
        {APIFrameRotation::DEG270, 4},
        {APIFrameFlip::BOTH, 4},
        {APIAnalytics::DISCONNECTED, 3},
        {APIGlobalSettings::NEVER_USE_LOW_RES, 3},
        {APIGlobalSettings::PREVIEW_FPS_30, 3},
        {APIGlobalSettings::LOG_LEVEL_DEBUG, 4},
    };
    for (const EnumCase& c : cases)
        EXPECT_EQ(c.value, c.expected);
}

// Each empty entry is two bytes on the wire but a whole message once parsed:
// a request of such entries would cost about ninety times its length.
TEST(QVXServiceAPI, MessagesOfMoreElementsThanAnyPeerSendsAreRefusedUnparsed)
{
    // The bound ParseMessage is expected to keep, 1,048,576 elements, stated here on its own. If
    // the bound in the parser changes, this has to follow.
    constexpr int kMaxElements = 1 << 20;
    // Builds `count` empty sub-messages. For field 7 each is 3A 00; for field 16 the key 130 takes
    // two bytes, giving 82 01 00.
    const auto entries = [](int field, int count) {
        std::string wire;
        for (int i = 0; i < count; ++i) {
            PutKey(wire, field, 2);
            PutVarint(wire, 0);
        }
        return wire;
    };
    struct Case {
        const char* name;
        std::string wire;
    };
    // A camera entry holding that many settings: nested elements count too.
    std::string nested;
    PutKey(nested, 6, 2);
    // Exactly the bound in settings; the camera that holds them is the one element too many.
    const std::string settings = entries(16, kMaxElements);
    PutVarint(nested, settings.size());
    nested += settings;
    // Unknown fields are kept, each in an object of its own.
    std::string unknown;
    // Runs to kMaxElements inclusive, so it writes one field more than the bound.
    for (int i = 0; i <= kMaxElements; ++i) {
        PutKey(unknown, 42, 0);
        PutVarint(unknown, 1);
    }
    // A scene whose rearranged z-orders come as one packed run of `count` numbers.
    const auto packedScene = [](int count) {
        std::string zorders;
        PutKey(zorders, 25, 2);
        // Each number is the single byte 01, so the length of the run in bytes equals the count of
        // numbers. Larger values would need more bytes each and a different length here.
        PutVarint(zorders, count);
        zorders += std::string(count, '\x01');
        std::string scene;
        PutKey(scene, 7, 2);
        PutVarint(scene, zorders.size());
        return scene + zorders;
    };
    const std::string packed = packedScene(kMaxElements + 1);
    const Case refused[] = {
        {"scenes", entries(7, kMaxElements + 1)},
        {"cameras", entries(6, kMaxElements + 1)},
        {"settings of one camera", nested},
        {"unknown fields", unknown},
        {"packed numbers", packed},
    };
    for (const Case& c : refused) {
        APICommand command;
        EXPECT_FALSE(ParseMessage(command, c.wire.data(), c.wire.size())) << c.name;
    }

    // The bound counts elements, not bytes: a frame of 64 MiB is one field.
    APICommand create;
    create.set_command_type(APICommand::INPUT_STREAM_CREATE);
    // 67,108,864 bytes in one field. Were bytes counted against the bound, this frame would exceed
    // it 64 times over.
    create.add_input_streams()->set_frame_buffer(std::string(64u << 20, '\x7f'));
    const std::vector<uint8_t> wire = SerializeMessage(create);
    APICommand parsed;
    ASSERT_TRUE(ParseMessage(parsed, wire));
    EXPECT_EQ(parsed.input_streams(0).frame_buffer().size(), 64u << 20);
    // The scene, its z-order field and its numbers: the bound exactly.
    const std::string atTheBound = packedScene(kMaxElements - 2);
    ASSERT_TRUE(ParseMessage(parsed, atTheBound.data(), atTheBound.size()));
    EXPECT_EQ(parsed.scenes(0).rearranged_zorder_size(), kMaxElements - 2);
    const std::string many = entries(7, 4096);
    ASSERT_TRUE(ParseMessage(parsed, many.data(), many.size()));
    // `parsed` still held one scene from the parse before; merging would have given 4097.
    EXPECT_EQ(parsed.scenes_size(), 4096);
}
