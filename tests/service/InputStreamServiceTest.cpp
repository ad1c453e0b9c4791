// Input streams as the settings application meets them: the commands, the
// stream's frame port, its event and its file "InputStream/inputStream<id>".
#include "core/PortNames.h"
#include "platform/PortTransport.h"
#include "protobuf/MessageBytes.h"
#include "tests/service/ServiceProcess.h"
#include "tests/support/FileContents.h"
#include "tests/support/PeerCommands.h"
#include "tests/support/TestEnvironment.h"
#include "tools/PeerClient.h"
#include "tools/TestPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace std::chrono_literals;
using qvxapi::APICommand;
using qvxapi::APIInputStream;
using qvxapi::APIResponse;
using qvxtest::ServiceProcess;

namespace {

using Bytes = std::vector<uint8_t>;

using qvxtest::StreamCommand;

APIResponse Send(const APICommand& command)
{
    // Each helper below that sends a command goes through here, one request and one reply on the
    // command port, so a test sees a command's answer before it sends the next.
    APIResponse response;
    SendPeerCommand(PortName(PortKind::kCommand), command, &response);
    return response;
}

APIResponse::ResponseCode Code(APICommand::CommandType type, int32_t id)
{
    // For commands that name one stream. StreamCommand puts the id in input_streams(0), the entry
    // that Create and SetText go on to fill.
    return Send(StreamCommand(type, id)).response_code();
}

APIResponse::ResponseCode Code(APICommand::CommandType type)
{
    // The command carries no input_streams entry at all, which suits the commands that act on
    // every stream: save, load and destroy-all.
    APICommand command;
    command.set_command_type(type);
    return Send(command).response_code();
}

void AppendInt32(std::string& out, int32_t value)
{
    // Copies the value's four bytes in the machine's own byte order, so the layouts built from it
    // match a service running on the same machine.
    out.append(reinterpret_cast<const char*>(&value), 4);
}

// A raw frame message: width, height, bytes per pixel, then the rows.
std::string FrameMessage(int32_t width, int32_t height, int32_t bytesPerPixel, const Bytes& rows)
{
    // The sizes are written as given and never compared with `rows`; the malformed cases depend on
    // that. A 2 x 2 frame at 4 bytes per pixel is 12 header bytes plus 16, so 28 in all.
    std::string message;
    AppendInt32(message, width);
    AppendInt32(message, height);
    AppendInt32(message, bytesPerPixel);
    message.append(rows.begin(), rows.end());
    return message;
}

// Tight RGBA rows of one colour.
Bytes Filled(int32_t width, int32_t height, uint8_t value)
{
    // The cast comes first so that the whole product is computed as size_t. A 2 x 2 picture gives
    // 2 * 2 * 4 = 16 bytes.
    return Bytes(static_cast<size_t>(width) * height * 4, value);
}

APIResponse::ResponseCode Create(int32_t id, APIInputStream::Type type, const std::string& frame = {})
{
    // With an empty `frame` the frame_buffer field stays unset, so the command asks for a stream
    // without a picture. A frame that is only a header is not empty and is sent.
    APICommand command = StreamCommand(APICommand::INPUT_STREAM_CREATE, id);
    command.mutable_input_streams(0)->set_type(type);
    if (!frame.empty())
        command.mutable_input_streams(0)->set_frame_buffer(frame);
    return Send(command).response_code();
}

APIResponse::ResponseCode SetText(APICommand::CommandType type, int32_t id, const std::string& text)
{
    // Any type other than INPUT_STREAM_SET_NAME fills the description, so pass only the name or
    // the description command.
    APICommand command = StreamCommand(type, id);
    if (type == APICommand::INPUT_STREAM_SET_NAME)
        command.mutable_input_streams(0)->set_name(text);
    else
        command.mutable_input_streams(0)->set_description(text);
    return Send(command).response_code();
}

std::string PortOf(int32_t id)
{
    // The port name is derived from the id alone, so a test can ask whether a port is served
    // before the stream was ever started.
    return PortName(PortKind::kInputStream, std::to_string(id));
}

// The reply of the stream's port to `message`; nullopt when nobody answered.
std::optional<std::string> SendFrame(int32_t id, const std::string& message)
{
    // Keeps two outcomes apart: a request that fails gives nullopt, while one that succeeds
    // without reply data gives an empty string. Neither equals kSuccessReply, so a comparison with
    // it fails in both cases.
    std::optional<std::vector<uint8_t>> reply;
    const auto* data = reinterpret_cast<const uint8_t*>(message.data());
    if (PortTransport::Request(PortOf(id), 0, data, message.size(), &reply) != PortStatus::Ok)
        return std::nullopt;
    return reply ? std::string(reply->begin(), reply->end()) : std::string();
}

// The explicit length of 8 takes in the terminating zero byte after the seven letters. Without it
// the comparison with the port's reply would fail.
const std::string kSuccessReply("success", 8);

std::string FilePath(int32_t id)
{
    return qvxtest::DataHome() + "/QVXService/InputStream/inputStream" + std::to_string(id);
}

bool FileExists(int32_t id)
{
    struct stat info {};
    return stat(FilePath(id).c_str(), &info) == 0;
}

std::string FileBytes(int32_t id)
{
    return qvxtest::ReadText(FilePath(id));
}

void WriteFile(int32_t id, const std::string& bytes)
{
    // Opening truncates any earlier file, and the temporary stream is closed at the end of the
    // statement, so the bytes are written out before the next command goes to the service. No
    // directory is created here.
    std::ofstream(FilePath(id), std::ios::binary) << bytes;
}

// An input-stream file: header, record, pixels.
std::string StreamFile(int32_t width, int32_t height, int32_t bytesPerPixel, int32_t singleFrame,
    const std::string& record, const Bytes& pixels)
{
    // Five int32 values make a 20-byte header, with the record length as the fifth, at offset 16.
    // The arguments are not checked against each other, so the same helper builds both good and
    // corrupt files.
    std::string file;
    AppendInt32(file, width);
    AppendInt32(file, height);
    AppendInt32(file, bytesPerPixel);
    AppendInt32(file, singleFrame);
    AppendInt32(file, static_cast<int32_t>(record.size()));
    file += record;
    file.append(pixels.begin(), pixels.end());
    return file;
}

// The pixels of a saved file, after its header and record.
std::string SavedPixels(int32_t id)
{
    // The record's length varies with the stream's name and description, so the start of the
    // pixels is read from the header: a 6-byte record puts them at offset 26. A file shorter than
    // the header gives an empty string, which no expected picture equals.
    const std::string file = FileBytes(id);
    if (file.size() < 20)
        return {};
    int32_t recordLength = 0;
    std::memcpy(&recordLength, file.data() + 16, 4);
    return file.substr(20 + static_cast<size_t>(recordLength));
}

APICommand SceneFile(int32_t sceneId)
{
    // A scene's file is one serialized APICommand with no header before it. A failed parse is
    // reported with the scene id, but the function still returns, so the caller's own check runs
    // as well.
    APICommand record;
    const std::string bytes
        = qvxtest::ReadText(qvxtest::DataHome() + "/QVXService/Scene/scene" + std::to_string(sceneId));
    EXPECT_TRUE(ParseMessage(record, bytes.data(), bytes.size())) << sceneId;
    return record;
}

std::string AsText(const Bytes& bytes)
{
    // SavedPixels returns a string, so expected pixels are turned into one to compare them
    // directly.
    return {bytes.begin(), bytes.end()};
}

std::vector<APIInputStream> List()
{
    // The id 0 only fills the entry; the reply lists the streams of every id. The entries are
    // copied out because the response ends with this function.
    const APIResponse response = Send(StreamCommand(APICommand::INPUT_STREAM_GET_LIST, 0));
    EXPECT_EQ(response.response_code(), APIResponse::SUCCESS);
    return {response.input_streams().begin(), response.input_streams().end()};
}

class InputStreamService : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test sends commands to
        // a service that never came up. The wait has to come before the first command.
        ASSERT_TRUE(service.WaitUntilServing());
        ASSERT_EQ(Code(APICommand::SERVICE_DISABLE_HEADLESS_MODE_FOR_TESTING), APIResponse::SUCCESS);
    }

    // Before the service starts, so that it logs every level.
    const bool logged = (qvxtest::LogEverything(), true);
    // Members are constructed in the order they are declared, so this one must stay below
    // `logged`. A new fixture is built for each test, which gives each its own service process and
    // no streams from an earlier test.
    ServiceProcess service;
};

} // namespace

TEST_F(InputStreamService, FirstFrameOfCreateIsCheckedAndStoredAsTightRgba)
{
    // Each case is sent as the first frame of a create. `stored` holds the pixels expected in the
    // saved file, always four bytes each whatever the frame came with.
    struct Case {
        const char* name;
        int32_t width, height, bytesPerPixel;
        Bytes rows;
        Bytes stored; // empty: refused
    };
    const Bytes rows16 = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    // The stride is the row bytes divided by the height. Twenty bytes over 2 rows give 10, of
    // which 2 * 4 = 8 are pixels and the two bytes 98, 99 are dropped. Seventeen do not divide by
    // 2, and 14 give a stride of 7, less than 8. Three-byte pixels gain an alpha of 255. The last
    // three cases supply as many bytes as their absolute sizes call for, so only the pixel size,
    // the sign or the side of 16385 can be the reason for refusal.
    const Case cases[] = {
        {"header only", 2, 2, 4, {}, {}},
        {"tight rows", 2, 2, 4, rows16, rows16},
        {"padded rows, stride 10", 2, 2, 4,
            {0, 1, 2, 3, 4, 5, 6, 7, 98, 99, 10, 11, 12, 13, 14, 15, 16, 17, 98, 99},
            {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15, 16, 17}},
        {"rows not whole", 2, 2, 4, Bytes(17, 1), {}},
        {"stride below the pixels", 2, 2, 4, Bytes(14, 1), {}},
        {"rgb widened", 2, 2, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
            {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255}},
        {"eight bytes per pixel", 2, 2, 8, Bytes(32, 1), {}},
        {"negative width", -2, 2, 4, Bytes(16, 1), {}},
        {"side beyond the bound", 16385, 1, 4, Bytes(16385 * 4, 1), {}},
    };
    // The case's index is its stream id, so the second loop finds each case's file by counting
    // again from 0. Refused cases use up an id too.
    int32_t id = 0;
    for (const Case& c : cases) {
        const auto expected = c.stored.empty() ? APIResponse::ERROR : APIResponse::SUCCESS;
        EXPECT_EQ(
            Create(id++, APIInputStream::PICTURE, FrameMessage(c.width, c.height, c.bytesPerPixel, c.rows)),
            expected)
            << c.name;
    }
    // Must succeed even though most of the ids have no stream.
    ASSERT_EQ(Code(APICommand::INPUT_STREAM_SAVE), APIResponse::SUCCESS);
    id = 0;
    for (const Case& c : cases) {
        const int32_t at = id++;
        // Files are checked for the refused cases as well: a refused create must leave none
        // behind.
        EXPECT_EQ(FileExists(at), !c.stored.empty()) << c.name;
        if (!c.stored.empty()) {
            EXPECT_EQ(SavedPixels(at), AsText(c.stored)) << c.name;
        }
    }
    // Three of the nine cases are accepted, so the list must hold three streams.
    size_t listed = 0;
    for (const Case& c : cases)
        listed += c.stored.empty() ? 0 : 1;
    EXPECT_EQ(List().size(), listed);

    // The log is read only after the process has ended, so that every line it wrote is there to be
    // counted. Exit code 0 also shows that SIGTERM leads to an orderly end.
    service.Signal(SIGTERM);
    ASSERT_EQ(service.WaitForExit(), 0);
    const auto texts = qvxtest::ServiceLogTexts();
    // One line for each refused case, here 9 - 3 = 6. An exact count also catches a refusal logged
    // twice, or one made for another reason.
    EXPECT_EQ(static_cast<size_t>(std::count(
                  texts.begin(), texts.end(), "CreateInputStream: unable to parse supplied frame")),
        std::size(cases) - listed);
}

TEST_F(InputStreamService, CreateWithoutFrameAndOfATakenId)
{
    // Built by hand because Create sets neither a name nor the single-frame flag, and both are
    // needed to see what the create makes of them.
    APICommand create = StreamCommand(APICommand::INPUT_STREAM_CREATE, 4);
    create.mutable_input_streams(0)->set_type(APIInputStream::WATERMARK);
    create.mutable_input_streams(0)->set_single_frame(false);
    create.mutable_input_streams(0)->set_name("not read by create");
    ASSERT_EQ(Send(create).response_code(), APIResponse::SUCCESS);
    // The second create differs in type and brings a valid frame, so had it replaced the first
    // stream, the list below would show PICTURE and the save would write a file.
    EXPECT_EQ(Create(4, APIInputStream::PICTURE, FrameMessage(1, 1, 4, Filled(1, 1, 9))), APIResponse::ERROR);

    const auto streams = List();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].id(), 4);
    EXPECT_EQ(streams[0].type(), APIInputStream::WATERMARK);
    // The name is present in the reply but empty: the list sends the field even for a stream
    // without a name, and the name given at creation was ignored.
    EXPECT_TRUE(streams[0].has_name() && streams[0].name().empty());
    EXPECT_TRUE(streams[0].description().empty());
    EXPECT_FALSE(streams[0].has_single_frame());
    // Without a frame there is nothing to save, which is no failure.
    EXPECT_EQ(Code(APICommand::INPUT_STREAM_SAVE), APIResponse::SUCCESS);
    EXPECT_FALSE(FileExists(4));

    service.Signal(SIGTERM);
    ASSERT_EQ(service.WaitForExit(), 0);
    const auto texts = qvxtest::ServiceLogTexts();
    // The one line comes from the create of the taken id; the first create and the empty save add
    // none.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "CreateInputStream: unable to create input stream"), 1);
}

TEST_F(InputStreamService, AnswersByTheResponseRules)
{
    // Stream 1 is the only one that exists when the table starts. Id 2 is never created, which is
    // what the "missing" cases rest on.
    ASSERT_EQ(Create(1, APIInputStream::PICTURE), APIResponse::SUCCESS);
    APICommand noEntry;
    noEntry.set_command_type(APICommand::INPUT_STREAM_START_STREAM);
    APICommand longName = StreamCommand(APICommand::INPUT_STREAM_SET_NAME, 1);
    // One byte over the limit of 4096; fullName below is exactly at it, so the pair pins down the
    // boundary.
    longName.mutable_input_streams(0)->set_name(std::string(4097, 'n'));
    APICommand fullName = StreamCommand(APICommand::INPUT_STREAM_SET_NAME, 1);
    fullName.mutable_input_streams(0)->set_name(std::string(4096, 'n'));
    APICommand longDescription = StreamCommand(APICommand::INPUT_STREAM_SET_DESCRIPTION, 1);
    longDescription.mutable_input_streams(0)->set_description(std::string(4097, 'd'));
    struct Case {
        const char* name;
        APICommand command;
        APIResponse::ResponseCode code;
    };
    // The cases run in order against one service, and "id 31" adds a stream along the way. A
    // command that is wrong in itself, such as an id outside 0 to 31, an overlong text or no
    // entry, gets ERROR_INVALID_COMMAND; a valid command for a stream that does not exist gets
    // ERROR. Stopping a stream that is not running counts as success.
    const Case cases[] = {
        {"no entry", noEntry, APIResponse::ERROR_INVALID_COMMAND},
        {"id 32", StreamCommand(APICommand::INPUT_STREAM_CREATE, 32), APIResponse::ERROR_INVALID_COMMAND},
        {"id -1", StreamCommand(APICommand::INPUT_STREAM_DESTROY, -1), APIResponse::ERROR_INVALID_COMMAND},
        {"id 31", StreamCommand(APICommand::INPUT_STREAM_CREATE, 31), APIResponse::SUCCESS},
        {"destroy missing", StreamCommand(APICommand::INPUT_STREAM_DESTROY, 2), APIResponse::ERROR},
        {"start missing", StreamCommand(APICommand::INPUT_STREAM_START_STREAM, 2), APIResponse::ERROR},
        {"stop missing", StreamCommand(APICommand::INPUT_STREAM_STOP_STREAM, 2), APIResponse::ERROR},
        {"name of missing", StreamCommand(APICommand::INPUT_STREAM_SET_NAME, 2), APIResponse::ERROR},
        {"description of missing", StreamCommand(APICommand::INPUT_STREAM_SET_DESCRIPTION, 2),
            APIResponse::ERROR},
        {"type of missing", StreamCommand(APICommand::INPUT_STREAM_SET_TYPE, 2), APIResponse::ERROR},
        {"name over 4 KiB", longName, APIResponse::ERROR_INVALID_COMMAND},
        {"description over 4 KiB", longDescription, APIResponse::ERROR_INVALID_COMMAND},
        {"name of 4 KiB", fullName, APIResponse::SUCCESS},
        {"type unspecified", StreamCommand(APICommand::INPUT_STREAM_SET_TYPE, 1), APIResponse::SUCCESS},
        {"stop a stream never started", StreamCommand(APICommand::INPUT_STREAM_STOP_STREAM, 1),
            APIResponse::SUCCESS},
        {"the event is sent, not handled", StreamCommand(APICommand::INPUT_STREAM_EVENT, 1),
            APIResponse::ERROR_INVALID_COMMAND},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Send(c.command).response_code(), c.code) << c.name;

    // Only ids 1 and 31 are left. Stream 1 carries the 4096-byte name, so the refused longer text
    // did not take its place.
    const auto streams = List();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].name(), std::string(4096, 'n'));
    EXPECT_EQ(streams[0].type(), APIInputStream::PICTURE); // kept by the unspecified type
    EXPECT_EQ(streams[1].id(), 31);
}

TEST_F(InputStreamService, PortIsServedOnlyWhileStarted)
{
    ASSERT_EQ(Create(5, APIInputStream::SCREEN_CAPTURE), APIResponse::SUCCESS);
    // Creating a stream does not open its port; only the start does.
    EXPECT_FALSE(PortTransport::IsServed(PortOf(5)));
    ASSERT_EQ(Code(APICommand::INPUT_STREAM_START_STREAM, 5), APIResponse::SUCCESS);
    // The start may be answered before the port is up, so the test waits. After a stop or destroy
    // it checks at once: the port must be gone by the time the command is answered.
    ASSERT_TRUE(WaitUntilServed(PortOf(5), 2s));
    EXPECT_EQ(SendFrame(5, FrameMessage(2, 2, 4, Filled(2, 2, 1))), kSuccessReply);

    ASSERT_EQ(Code(APICommand::INPUT_STREAM_STOP_STREAM, 5), APIResponse::SUCCESS);
    EXPECT_FALSE(PortTransport::IsServed(PortOf(5)));
    // The same frame that was answered before the stop now reaches nobody, which SendFrame reports
    // as nullopt rather than an empty reply.
    EXPECT_EQ(SendFrame(5, FrameMessage(2, 2, 4, Filled(2, 2, 1))), std::nullopt);

    // Started again so that destroy meets an open port: it has to close the port itself, with no
    // stop before it.
    ASSERT_EQ(Code(APICommand::INPUT_STREAM_START_STREAM, 5), APIResponse::SUCCESS);
    ASSERT_TRUE(WaitUntilServed(PortOf(5), 2s));
    ASSERT_EQ(Code(APICommand::INPUT_STREAM_DESTROY, 5), APIResponse::SUCCESS);
    EXPECT_FALSE(PortTransport::IsServed(PortOf(5)));
}

TEST_F(InputStreamService, EachStartAnnouncesItsFirstFrameOnce)
{
    // Plays the settings application on the event port. It must be serving before the first frame
    // arrives, or that frame's event would have no receiver.
    TestPeer settings(PortName(PortKind::kInputStreamEvent));
    ASSERT_TRUE(settings.WaitUntilServing(2s));
    ASSERT_EQ(Create(0, APIInputStream::SCREEN_CAPTURE), APIResponse::SUCCESS);
    // The second start comes without a stop in between. It still succeeds and makes the next frame
    // count as a first one, so two starts of three frames each give two events, not one and not
    // six.
    for (int start = 0; start < 2; ++start) {
        ASSERT_EQ(Code(APICommand::INPUT_STREAM_START_STREAM, 0), APIResponse::SUCCESS);
        ASSERT_TRUE(WaitUntilServed(PortOf(0), 2s));
        for (int frame = 0; frame < 3; ++frame)
            ASSERT_EQ(SendFrame(0, FrameMessage(2, 2, 4, Filled(2, 2, 7))), kSuccessReply);
    }
    // Events go out in order: once stream 1's is in, every one of stream 0 is too.
    ASSERT_EQ(
        Create(1, APIInputStream::PICTURE, FrameMessage(1, 1, 4, Filled(1, 1, 1))), APIResponse::SUCCESS);
    // Stream 1 is never started: the frame in its create is announced by itself. That makes 2 + 1
    // = 3 events, and an extra one from stream 0 would arrive before stream 1's and spoil the
    // count or the ids below.
    ASSERT_TRUE(settings.WaitForRequests(3, 5s));

    const auto events = settings.Commands();
    ASSERT_EQ(events.size(), 3u);
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].command_type(), APICommand::INPUT_STREAM_EVENT);
        ASSERT_EQ(events[i].input_streams_size(), 1);
        EXPECT_EQ(events[i].input_streams(0).id(), i < 2 ? 0 : 1);
        EXPECT_EQ(events[i].input_streams(0).event(), APIInputStream::FRAME_AVAILABLE);
    }
}

TEST_F(InputStreamService, MalformedFrameMessagesAreAnsweredAndChangeNothing)
{
    // Listens for events so that a malformed message wrongly taken as a first frame would be
    // noticed.
    TestPeer settings(PortName(PortKind::kInputStreamEvent));
    ASSERT_TRUE(settings.WaitUntilServing(2s));
    ASSERT_EQ(Create(0, APIInputStream::PICTURE), APIResponse::SUCCESS);
    ASSERT_EQ(Code(APICommand::INPUT_STREAM_START_STREAM, 0), APIResponse::SUCCESS);
    ASSERT_TRUE(WaitUntilServed(PortOf(0), 2s));
    struct Case {
        const char* name;
        std::string message;
    };
    // Most cases break one rule and keep the rest plausible. At 64 bytes per pixel, 128 bytes over
    // 2 rows match 1 * 64 exactly, so only the pixel size is wrong. The last one claims 16384 *
    // 16384 * 4 bytes, a gigabyte, but brings one byte per row; it has to be turned down before
    // memory is set aside for the claim.
    const Case cases[] = {
        {"empty", ""},
        {"header alone", FrameMessage(1, 1, 4, {})},
        {"height 0", FrameMessage(2, 0, 4, Bytes(16, 1))},
        {"rest not whole rows", FrameMessage(2, 2, 4, Bytes(17, 1))},
        {"rows shorter than their pixels", FrameMessage(2, 2, 4, Bytes(14, 1))},
        {"more than 4 bytes per pixel", FrameMessage(1, 2, 64, Bytes(128, 1))},
        {"negative width", FrameMessage(-1000, 1, 4, Bytes(16, 1))},
        {"gigabytes asked for", FrameMessage(16384, 16384, 4, Bytes(16384, 1))},
    };
    // The reply is "success" even for a message that is dropped, so a sender cannot tell from it
    // whether its frame was kept. The checks after the loop look for effects instead.
    for (const Case& c : cases)
        EXPECT_EQ(SendFrame(0, c.message), kSuccessReply) << c.name;

    // A save writes a file only for a stream with a frame, so a missing file shows that none of
    // the messages was stored.
    ASSERT_EQ(Code(APICommand::INPUT_STREAM_SAVE), APIResponse::SUCCESS);
    EXPECT_FALSE(FileExists(0));
    ASSERT_EQ(
        Create(1, APIInputStream::PICTURE, FrameMessage(1, 1, 4, Filled(1, 1, 1))), APIResponse::SUCCESS);
    // Events arrive in order, so stream 1's being the first and only one proves that stream 0
    // announced nothing.
    ASSERT_TRUE(settings.WaitForRequests(1, 5s));
    ASSERT_EQ(settings.Commands().size(), 1u);
    EXPECT_EQ(settings.Commands()[0].input_streams(0).id(), 1);

    // The port still takes a well-formed frame after all of them.
    EXPECT_EQ(SendFrame(0, FrameMessage(1, 1, 4, Filled(1, 1, 5))), kSuccessReply);
    // Saved while the port is still open; the file must hold the frame just sent.
    ASSERT_EQ(Code(APICommand::INPUT_STREAM_SAVE), APIResponse::SUCCESS);
    EXPECT_EQ(SavedPixels(0), AsText(Filled(1, 1, 5)));
}

TEST_F(InputStreamService, FramesOfAnotherAspectAreBoxedIntoTheStreamsSize)
{
    // The first frame is filled with 1 and the second with 0xff, so anything left over from the
    // first would show in the saved picture.
    struct Case {
        const char* name;
        int32_t firstWidth, firstHeight; // fixes the stream's size
        int32_t width, height; // the frame that follows, all 0xff
        int32_t savedWidth, savedHeight;
        int32_t column, row; // where the frame lies in the saved picture
    };
    // A 2 x 2 frame in a 4 x 2 stream leaves two columns over, one on each side, so it starts at
    // column 1; in a 2 x 4 stream it starts at row 1. With the aspect unchanged, 2 x 1 to 4 x 2,
    // there is nothing to box and the stream takes the new size.
    const Case cases[] = {
        {"pillarbox", 4, 2, 2, 2, 4, 2, 1, 0},
        {"letterbox", 2, 4, 2, 2, 2, 4, 0, 1},
        {"same aspect, new size", 2, 1, 4, 2, 4, 2, 0, 0},
    };
    for (int32_t id = 0; id < 3; ++id) {
        const Case& c = cases[id];
        ASSERT_EQ(Create(id, APIInputStream::PICTURE), APIResponse::SUCCESS);
        ASSERT_EQ(Code(APICommand::INPUT_STREAM_START_STREAM, id), APIResponse::SUCCESS);
        ASSERT_TRUE(WaitUntilServed(PortOf(id), 2s));
        ASSERT_EQ(SendFrame(id,
                      FrameMessage(c.firstWidth, c.firstHeight, 4, Filled(c.firstWidth, c.firstHeight, 1))),
            kSuccessReply);
        ASSERT_EQ(SendFrame(id, FrameMessage(c.width, c.height, 4, Filled(c.width, c.height, 0xff))),
            kSuccessReply);
    }
    ASSERT_EQ(Code(APICommand::INPUT_STREAM_SAVE), APIResponse::SUCCESS);
    for (int32_t id = 0; id < 3; ++id) {
        const Case& c = cases[id];
        const std::string file = FileBytes(id);
        ASSERT_GE(file.size(), 20u) << c.name;
        // Width and height are the first two int32 values of the file.
        int32_t header[2] = {};
        std::memcpy(header, file.data(), 8);
        EXPECT_EQ(header[0], c.savedWidth) << c.name;
        EXPECT_EQ(header[1], c.savedHeight) << c.name;
        // The bars are zero in all four bytes, alpha included, so they are transparent.
        std::string expected(static_cast<size_t>(c.savedWidth) * c.savedHeight * 4, '\0');
        // Overwrites the frame's part of each row at ((row + y) * savedWidth + column) * 4. For
        // the pillarbox and y = 1 that is (1 * 4 + 1) * 4 = 20, so bytes 20 to 27 become 0xff and
        // 16 to 19 and 28 to 31 stay zero.
        for (int32_t y = 0; y < c.height; ++y)
            expected.replace((static_cast<size_t>(c.row + y) * c.savedWidth + c.column) * 4,
                static_cast<size_t>(c.width) * 4, static_cast<size_t>(c.width) * 4, '\xff');
        EXPECT_EQ(SavedPixels(id), expected) << c.name;
    }
}

TEST_F(InputStreamService, FileLayoutAndLoadRestoringNamesTypesAndPictures)
{
    // Sent with three bytes per pixel so that the file also shows the widening: its header says 4
    // and each pixel ends in 255.
    ASSERT_EQ(Create(3, APIInputStream::WATERMARK, FrameMessage(2, 1, 3, {1, 2, 3, 4, 5, 6})),
        APIResponse::SUCCESS);
    ASSERT_EQ(SetText(APICommand::INPUT_STREAM_SET_NAME, 3, "Logo"), APIResponse::SUCCESS);
    ASSERT_EQ(SetText(APICommand::INPUT_STREAM_SET_DESCRIPTION, 3, "Top left"), APIResponse::SUCCESS);

    // command_type 0; input_streams { type WATERMARK, name "Logo", description "Top left" }
    const std::string record("\x08\x00\x42\x12\x10\x01\x32\x04Logo\x3a\x08Top left", 22);
    // A watermark is a still picture whatever its single-frame flag.
    const std::string expected = StreamFile(2, 1, 4, 1, record, {1, 2, 3, 255, 4, 5, 6, 255});
    // No save command has been sent, so the file is already current once the text commands are
    // answered. It is 20 + 22 + 8 = 50 bytes long. The record holds no id; the stream's id is only
    // in the file's name.
    ASSERT_EQ(FileBytes(3), expected);

    // Destroy-all leaves the files on disk until the next save. Saving here, before the load,
    // would remove what is to be loaded.
    ASSERT_EQ(Code(APICommand::INPUT_STREAM_DESTROY_ALL), APIResponse::SUCCESS);
    EXPECT_TRUE(List().empty());
    ASSERT_EQ(Code(APICommand::INPUT_STREAM_LOAD), APIResponse::SUCCESS);
    const auto streams = List();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].id(), 3);
    EXPECT_EQ(streams[0].name(), "Logo");
    EXPECT_EQ(streams[0].description(), "Top left");
    EXPECT_EQ(streams[0].type(), APIInputStream::WATERMARK);
    ASSERT_EQ(Code(APICommand::INPUT_STREAM_SAVE), APIResponse::SUCCESS);
    // Saving the loaded stream must give the same bytes again, so nothing is lost or added on the
    // way through load and save.
    EXPECT_EQ(FileBytes(3), expected);

    // Restored as a still picture: it keeps a new frame once its port closes.
    ASSERT_EQ(Code(APICommand::INPUT_STREAM_START_STREAM, 3), APIResponse::SUCCESS);
    ASSERT_TRUE(WaitUntilServed(PortOf(3), 2s));
    ASSERT_EQ(SendFrame(3, FrameMessage(2, 1, 4, Filled(2, 1, 8))), kSuccessReply);
    // Stopped before the save on purpose: the frame has to outlive the port for its pixels to
    // reach the file.
    ASSERT_EQ(Code(APICommand::INPUT_STREAM_STOP_STREAM, 3), APIResponse::SUCCESS);
    ASSERT_EQ(Code(APICommand::INPUT_STREAM_SAVE), APIResponse::SUCCESS);
    EXPECT_EQ(SavedPixels(3), AsText(Filled(2, 1, 8)));
}

TEST_F(InputStreamService, SavesKeepTheFileOfAStreamWithoutAFrame)
{
    ASSERT_EQ(
        Create(0, APIInputStream::PICTURE, FrameMessage(1, 1, 4, Filled(1, 1, 3))), APIResponse::SUCCESS);
    ASSERT_EQ(
        Create(1, APIInputStream::PICTURE, FrameMessage(1, 1, 4, Filled(1, 1, 4))), APIResponse::SUCCESS);
    ASSERT_EQ(SetText(APICommand::INPUT_STREAM_SET_NAME, 0, "kept"), APIResponse::SUCCESS);
    // The reference for every later comparison: it holds the picture and the name "kept". Neither
    // file needed a save command to appear.
    const std::string saved = FileBytes(0);
    ASSERT_FALSE(saved.empty());
    ASSERT_TRUE(FileExists(1));

    // Right after a start the stream has no frame: its file must survive every save.
    ASSERT_EQ(Code(APICommand::INPUT_STREAM_DESTROY_ALL), APIResponse::SUCCESS);
    ASSERT_EQ(Code(APICommand::INPUT_STREAM_LOAD), APIResponse::SUCCESS);
    ASSERT_EQ(Code(APICommand::INPUT_STREAM_START_STREAM, 0), APIResponse::SUCCESS);
    // The rename succeeds for the stream in memory, but with no picture to write the old file is
    // left whole, still with the name "kept".
    ASSERT_EQ(
        SetText(APICommand::INPUT_STREAM_SET_NAME, 0, "not saved without a picture"), APIResponse::SUCCESS);
    EXPECT_EQ(FileBytes(0), saved);
    ASSERT_EQ(Code(APICommand::INPUT_STREAM_SAVE), APIResponse::SUCCESS);
    EXPECT_EQ(FileBytes(0), saved);

    // A destroyed stream's file goes at once; after destroy-all the files go at the next save.
    ASSERT_EQ(Code(APICommand::INPUT_STREAM_DESTROY, 1), APIResponse::SUCCESS);
    EXPECT_FALSE(FileExists(1));
    ASSERT_EQ(Code(APICommand::INPUT_STREAM_DESTROY_ALL), APIResponse::SUCCESS);
    EXPECT_TRUE(FileExists(0));
    // No stream is left, so this save takes away the file of id 0. Compare the file of a live
    // stream without a frame, which the saves above kept.
    ASSERT_EQ(Code(APICommand::INPUT_STREAM_SAVE), APIResponse::SUCCESS);
    EXPECT_FALSE(FileExists(0));
}

TEST_F(InputStreamService, CorruptFilesAreReportedAndLeftInPlace)
{
    // The length is given explicitly because the bytes include a zero, at which a plain literal
    // would end.
    std::string record("\x08\x00\x42\x02\x10\x02", 6); // one PICTURE entry
    const std::string noEntry("\x08\x00", 2);
    const Bytes pixels = Filled(2, 2, 6);
    // Overwrites only bytes 16 to 19 of a file that is otherwise good, so the record length is the
    // one thing wrong with it.
    auto withRecordLength = [&](int32_t length) {
        std::string file = StreamFile(2, 2, 4, 0, record, pixels);
        std::memcpy(file.data() + 16, &length, 4);
        return file;
    };
    struct Case {
        const char* name;
        std::string file;
    };
    // Where it can, a case keeps the pixel bytes in step with its header, so that the named fault
    // alone must be found: 1 x 2 at 8 bytes per pixel is 16 bytes, the size of `pixels`, and the
    // side of 16385 comes with all its data. A 2 x 2 picture needs 16 bytes, so 15 are one short.
    const Case cases[] = {
        {"header alone", StreamFile(2, 2, 4, 0, "", {})},
        {"pixels one byte short", StreamFile(2, 2, 4, 0, record, Bytes(15, 6))},
        {"negative record length", withRecordLength(-1)},
        {"record past the end", withRecordLength(1000)},
        {"record that does not parse", StreamFile(2, 2, 4, 0, "\xff\xff", pixels)},
        {"record without an entry", StreamFile(2, 2, 4, 0, noEntry, pixels)},
        {"height 0", StreamFile(2, 0, 4, 0, record, pixels)},
        {"eight bytes per pixel", StreamFile(1, 2, 8, 0, record, pixels)},
        {"negative width", StreamFile(-2, 2, 4, 0, record, pixels)},
        {"side beyond the bound", StreamFile(16385, 1, 4, 0, record, Bytes(16385 * 4, 6))},
    };
    // Stream 1 is the good neighbour: its file is on disk before the first load, and each round
    // expects it to be listed exactly once.
    ASSERT_EQ(Create(1, APIInputStream::PICTURE, FrameMessage(2, 2, 4, pixels)), APIResponse::SUCCESS);
    ASSERT_EQ(Code(APICommand::INPUT_STREAM_SAVE), APIResponse::SUCCESS);
    for (const Case& c : cases) {
        WriteFile(0, c.file);
        EXPECT_EQ(Code(APICommand::INPUT_STREAM_LOAD), APIResponse::ERROR) << c.name;
        // One corrupt file fails its own load; the good one still loads.
        const auto streams = List();
        ASSERT_EQ(streams.size(), 1u) << c.name;
        EXPECT_EQ(streams[0].id(), 1) << c.name;
        // Compared byte for byte, as a file that was rewritten or cut short would still exist.
        EXPECT_EQ(FileBytes(0), c.file) << c.name;
        // Nor does a later save remove it, though no stream has its id.
        ASSERT_EQ(Code(APICommand::INPUT_STREAM_SAVE), APIResponse::SUCCESS) << c.name;
        EXPECT_EQ(FileBytes(0), c.file) << c.name;
    }
    // The same id, record and pixels with nothing broken now load. This shows that the parts
    // shared by the cases are valid, and that an id with a corrupt file can be used again once the
    // file is good.
    WriteFile(0, StreamFile(2, 2, 4, 0, record, pixels));
    EXPECT_EQ(Code(APICommand::INPUT_STREAM_LOAD), APIResponse::SUCCESS);
    EXPECT_EQ(List().size(), 2u);

    service.Signal(SIGTERM);
    ASSERT_EQ(service.WaitForExit(), 0);
    const auto texts = qvxtest::ServiceLogTexts();
    // Looks for at least one such line rather than a count, since every round of the loop loads a
    // corrupt file at this same path.
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                  "InputStreamManager::LoadInputStream: corrupt file detected " + FilePath(0)),
        texts.end());
}

// Left in a scene file, a destroyed stream would come back on load as
// whatever stream takes its id next.
TEST_F(InputStreamService, DestroyedStreamLeavesTheSceneFilesThatHeldIt)
{
    ASSERT_EQ(
        Create(2, APIInputStream::PICTURE, FrameMessage(2, 2, 4, Filled(2, 2, 1))), APIResponse::SUCCESS);
    // Two scenes, so that a destroy which cleaned only the first file it found would fail.
    const int32_t sceneIds[] = {1, 2};
    for (int32_t sceneId : sceneIds) {
        APICommand createScene;
        createScene.set_command_type(APICommand::SCENE_CREATE);
        createScene.add_scenes()->set_id(sceneId);
        ASSERT_EQ(Send(createScene).response_code(), APIResponse::SUCCESS);
        // This command needs both entries: the stream in input_streams and the scene it joins in
        // scenes.
        APICommand add = StreamCommand(APICommand::SCENE_ADD_INPUT_STREAM, 2);
        add.add_scenes()->set_id(sceneId);
        ASSERT_EQ(Send(add).response_code(), APIResponse::SUCCESS);
        // The scene's file already holds the stream here; without this check the zero expected
        // after the destroy could pass for a stream that was never written.
        ASSERT_EQ(SceneFile(sceneId).input_streams_size(), 1);
    }
    // No save follows, so the destroy itself must bring both scene files up to date before it
    // answers.
    ASSERT_EQ(Code(APICommand::INPUT_STREAM_DESTROY, 2), APIResponse::SUCCESS);
    for (int32_t sceneId : sceneIds)
        EXPECT_EQ(SceneFile(sceneId).input_streams_size(), 0) << sceneId;
    EXPECT_FALSE(FileExists(2));
}

// A thin row that a square stream boxes into a gigabyte, and a picture past
// the pixel bound as it came, each once stayed in the ring: now each is dropped
// with one warning and answered "success", the service stays its size, and
// the port takes the next frame.
TEST_F(InputStreamService, FramesPastThePixelBoundAreDroppedAndCostNoMemory)
{
    ASSERT_EQ(Create(0, APIInputStream::PICTURE), APIResponse::SUCCESS);
    ASSERT_EQ(Code(APICommand::INPUT_STREAM_START_STREAM, 0), APIResponse::SUCCESS);
    ASSERT_TRUE(WaitUntilServed(PortOf(0), 2s));
    // Makes the stream square, which is what turns the thin row below into a huge picture. It also
    // comes before the first memory reading, so that the cost of the first frame is not counted.
    ASSERT_EQ(SendFrame(0, FrameMessage(1, 1, 4, Filled(1, 1, 1))), kSuccessReply);
    const std::optional<int64_t> before = service.ResidentMiB();
    ASSERT_TRUE(before);
    // The message is only about 48 KiB and its sides are allowed, but boxed to a square it would
    // be 16384 * 16384 * 4 bytes, a gigabyte. The size after boxing has to be checked, not just
    // the size received.
    EXPECT_EQ(SendFrame(0, FrameMessage(16384, 1, 3, Bytes(16384 * 3, 2))), kSuccessReply);
    // 4097 * 4096 is 16781312 pixels, 4096 more than the 16777216 allowed. Both sides are well
    // under 16384, so only the pixel count can rule it out.
    EXPECT_EQ(SendFrame(0, FrameMessage(4097, 4096, 3, Bytes(size_t{4097} * 4096 * 3, 3))), kSuccessReply);
    const std::optional<int64_t> after = service.ResidentMiB();
    ASSERT_TRUE(after);
    // The 32 MiB margin is below the roughly 48 MiB of the second message and the 64 MiB it would
    // take as RGBA, so keeping either would exceed it.
    if (qvxtest::kMemoryFiguresAreTrue) {
        EXPECT_LT(*after - *before, 32) << *before << " MiB before, " << *after << " MiB after";
    }

    EXPECT_EQ(SendFrame(0, FrameMessage(1, 1, 4, Filled(1, 1, 5))), kSuccessReply);
    ASSERT_EQ(Code(APICommand::INPUT_STREAM_SAVE), APIResponse::SUCCESS);
    // The value 5 tells this frame from the first one, which was filled with 1.
    EXPECT_EQ(SavedPixels(0), AsText(Filled(1, 1, 5)));
    service.Signal(SIGTERM);
    ASSERT_EQ(service.WaitForExit(), 0);
    const auto texts = qvxtest::ServiceLogTexts();
    // The two warnings name different functions: the thin row is dropped once its boxed size is
    // known, the other picture already when its message is read.
    for (const char* warning :
        {"InputStream::OnFrame: frame of 16384 x 16384 dropped: more than 4096 x 4096 pixels",
            "InputStream::OnFramePortMessage: frame of 4097 x 4096 dropped: more than 4096 x 4096 pixels"})
        EXPECT_EQ(std::count(texts.begin(), texts.end(), warning), 1) << warning;
}

// A first frame past the pixel bound fails the create as a frame that does
// not parse does: no stream is made.
TEST_F(InputStreamService, CreateWithAFramePastThePixelBoundFails)
{
    // All the pixel data is supplied, so the count of pixels is the only reason to refuse the
    // frame.
    EXPECT_EQ(
        Create(7, APIInputStream::PICTURE, FrameMessage(4097, 4096, 3, Bytes(size_t{4097} * 4096 * 3, 3))),
        APIResponse::ERROR);
    for (const APIInputStream& stream : List())
        EXPECT_NE(stream.id(), 7);
}

// A file whose picture has more pixels than a frame holds is corrupt, stays
// on disk, and leaves nothing of itself in memory.
TEST_F(InputStreamService, AFileOfMorePixelsThanAFrameHoldsIsCorruptAndCostsNoMemory)
{
    const std::string record("\x08\x00\x42\x02\x10\x02", 6); // one PICTURE entry
    // Complete down to its last byte, about 64 MiB of pixels, so the load cannot reject it for
    // being short; only its 4097 x 4096 size is wrong.
    const std::string file = StreamFile(4097, 4096, 4, 0, record, Filled(4097, 4096, 6));
    WriteFile(0, file);
    const std::optional<int64_t> before = service.ResidentMiB();
    ASSERT_TRUE(before);
    EXPECT_EQ(Code(APICommand::INPUT_STREAM_LOAD), APIResponse::ERROR);
    EXPECT_TRUE(List().empty());
    const std::optional<int64_t> after = service.ResidentMiB();
    ASSERT_TRUE(after);
    if (qvxtest::kMemoryFiguresAreTrue) {
        // Half the size of the picture: a load that held on to the pixels would go past it.
        EXPECT_LT(*after - *before, 32) << *before << " MiB before, " << *after << " MiB after";
    }
    std::ifstream kept(FilePath(0), std::ios::binary);
    const std::string left{std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()};
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, some 64 MiB each, on
    // a mismatch.
    EXPECT_TRUE(left == file) << "the file is left as it was";
    std::remove(FilePath(0).c_str());
}

// Ten frames of the largest size a stream may have once stayed in its ring
// (640 MiB): the ring keeps its frames within its budget of two such frames.
TEST_F(InputStreamService, AStreamAtTheLargestSizeHoldsNoMoreThanItsRingsBudget)
{
    ASSERT_EQ(Create(0, APIInputStream::SCREEN_CAPTURE), APIResponse::SUCCESS);
    ASSERT_EQ(Code(APICommand::INPUT_STREAM_START_STREAM, 0), APIResponse::SUCCESS);
    ASSERT_TRUE(WaitUntilServed(PortOf(0), 2s));
    const std::optional<int64_t> before = service.ResidentMiB();
    ASSERT_TRUE(before);
    // One frame is 4096 * 4096 * 4 bytes, exactly 64 MiB, and just at the pixel bound, so it is
    // accepted. It is built once and sent ten times.
    const std::string largest = FrameMessage(4096, 4096, 4, Filled(4096, 4096, 9));
    for (int frame = 0; frame < 10; ++frame)
        ASSERT_EQ(SendFrame(0, largest), kSuccessReply) << frame;
    const std::optional<int64_t> after = service.ResidentMiB();
    ASSERT_TRUE(after);
    // The budget, and room for the port's buffers of a message or two.
    if (qvxtest::kMemoryFiguresAreTrue) {
        // The limit is 128 + 128 = 256 MiB. Ten frames kept would take 640 MiB and go far past it.
        EXPECT_LT(*after - *before, 128 + 2 * 64) << *before << " MiB before, " << *after << " MiB after";
    }
    // A full ring must still accept a frame, here one of a much smaller size.
    EXPECT_EQ(SendFrame(0, FrameMessage(1, 1, 4, Filled(1, 1, 5))), kSuccessReply);
}
