// The input stream commands: list, create (with an optional first frame),
// destroy, start and stop of a stream's frame port, name, description and
// type, and loading and saving the input-stream files.
#include "command/APICommandManager.h"
#include "command/Validation.h"
#include "core/Logger.h"
#include "scene/RawFrameMessage.h"
#include "scene/Scene.h"

#include <functional>
#include <list>
#include <string>
#include <vector>

using qvxapi::APICommand;
using qvxapi::APIInputStream;
using qvxapi::APIResponse;

namespace {

// Answers the input stream commands by checking the command's first stream entry and passing the
// work to the input stream manager. Start and stop share one path, and so do the three edits,
// which differ in the text to bound and in the lambda that changes the stream. A stream leaves the
// scenes before it is destroyed, since they refer to it by pointer. Edits write the stream file at
// once, while create, start and stop ask for no save here. TypeText also serves as the test for a
// known type, as any other value gives an empty text.
const char* TypeText(int apiType)
{
    switch (apiType) {
    case APIInputStream::WATERMARK:
        return "watermark";
    case APIInputStream::PICTURE:
        return "picture";
    case APIInputStream::SCREEN_CAPTURE:
        return "screen capture";
    default:
        return "";
    }
}

// Reads the first entry without looking whether there is one, so the command has to be validated
// before. The cast keeps the bits: an id of -1 would become 4294967295.
uint32_t StreamIdOf(const APICommand& command)
{
    return static_cast<uint32_t>(command.input_streams(0).id());
}

// The validator, then the text bound of `text` (nothing to bound when null).
bool IsValidStreamCommand(const APICommand& command, const std::string* text, const char* handler)
{
    if (!ValidateInputStream(&command))
        return false;
    // size() counts bytes, not characters, so text with multi-byte UTF-8 characters reaches the
    // bound with fewer characters. A text of exactly the bound passes.
    if (text != nullptr && text->size() > kMaxPeerTextBytes) {
        Logger::Log(
            std::string(handler) + ": text longer than " + std::to_string(kMaxPeerTextBytes) + " bytes",
            kLogError);
        return false;
    }
    return true;
}

} // namespace

// With no streams held the reply is an empty list and still a success.
void APICommandManager::GetInputStreamList(APICommand&, APIResponse& response)
{
    std::vector<InputStream*> streams;
    inputStreamManager.GetInputStreams(&streams);
    for (InputStream* stream : streams) {
        APIInputStream* entry = response.add_input_streams();
        entry->set_id(stream->GetStreamId());
        entry->set_name(stream->GetName());
        entry->set_description(stream->GetDescription());
        entry->set_type(static_cast<APIInputStream::Type>(ToApiInputStreamType(stream->GetType())));
    }
    response.set_response_code(APIResponse::SUCCESS);
}

// The supplied frame is parsed, bounded and converted before the stream is created, so a bad frame
// leaves no stream behind. An empty frame buffer is no error: `first` then stays null and the
// stream is created without a first frame. Name and description are not read here; they have
// commands of their own.
void APICommandManager::CreateInputStream(APICommand& command, APIResponse& response)
{
    if (!IsValidStreamCommand(command, nullptr, "CreateInputStream")) {
        response.set_response_code(APIResponse::ERROR_INVALID_COMMAND);
        return;
    }
    const APIInputStream& entry = command.input_streams(0);
    std::unique_ptr<Frame> first;
    if (!entry.frame_buffer().empty()) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(entry.frame_buffer().data());
        const auto message = RawFrameMessage::Parse(bytes, entry.frame_buffer().size());
        if (!message) {
            Logger::Log("CreateInputStream: unable to parse supplied frame", kLogError);
            response.set_response_code(APIResponse::ERROR);
            return;
        }
        // Checked before the conversion, so that no RGBA frame is made from a message whose size
        // is over the bound.
        if (!message->FitsFrameBound("CreateInputStream")) {
            response.set_response_code(APIResponse::ERROR);
            return;
        }
        first = message->ToRgbaFrame();
    }
    // Ownership of the frame goes to the manager with the move; `first` must not be used after
    // this call.
    if (!inputStreamManager.CreateInputStream(StreamIdOf(command), entry.single_frame(),
            FromApiInputStreamType(entry.type()), std::move(first))) {
        Logger::Log("CreateInputStream: unable to create input stream", kLogError);
        response.set_response_code(APIResponse::ERROR);
        return;
    }
    response.set_response_code(APIResponse::SUCCESS);
}

// The order matters: scenes first, then the stream itself. The id is copied up front, so that
// nothing after the destruction needs the pointer.
void APICommandManager::DestroyInputStream(APICommand& command, APIResponse& response)
{
    if (!IsValidStreamCommand(command, nullptr, "DestroyInputStream")) {
        response.set_response_code(APIResponse::ERROR_INVALID_COMMAND);
        return;
    }
    const uint32_t id = StreamIdOf(command);
    InputStream* stream = inputStreamManager.GetInputStream(id);
    if (stream == nullptr) {
        Logger::Log("DestroyInputStream: unable to find input stream", kLogWarning);
        response.set_response_code(APIResponse::ERROR);
        return;
    }
    // With true, the scenes that showed the stream are also saved without it, so their files no
    // longer name a stream that is gone.
    RemoveInputStreamFromScenes(stream, true);
    inputStreamManager.DestroyInputStream(id);
    inputStreamManager.DeleteInputStream(static_cast<int32_t>(id));
    response.set_response_code(APIResponse::SUCCESS);
}

void APICommandManager::DestroyAllInputStreamsCommand(APICommand&, APIResponse& response)
{
    DestroyAllInputStreams();
    response.set_response_code(APIResponse::SUCCESS);
}

// Passes false, so the scene files keep naming the streams. Scenes loaded from them later can show
// the streams again once those are loaded too, which is what the headless default scene relies on.
void APICommandManager::DestroyAllInputStreams()
{
    std::vector<InputStream*> streams;
    inputStreamManager.GetInputStreams(&streams);
    for (InputStream* stream : streams)
        RemoveInputStreamFromScenes(stream, false);
    inputStreamManager.DestroyAllInputStreams();
}

void APICommandManager::RemoveInputStreamFromScenes(InputStream* stream, bool saveScenes)
{
    std::list<Scene*> scenes;
    sceneManager.GetScenes(&scenes);
    std::vector<int32_t> holding;
    // The ids are collected before the removal, because afterwards no scene has the stream and
    // there would be no telling which files to write. Scenes that never showed it are not written.
    for (Scene* scene : scenes) {
        if (scene->HasSource(stream))
            holding.push_back(scene->GetSceneId());
    }
    sceneManager.RemoveSourceFromAllScenes(stream);
    if (!saveScenes)
        return;
    for (int32_t id : holding)
        sceneManager.SaveScene(id);
}

void APICommandManager::StartInputStream(APICommand& command, APIResponse& response)
{
    SwitchInputStreamPort(command, response, true);
}

void APICommandManager::StopInputStream(APICommand& command, APIResponse& response)
{
    SwitchInputStreamPort(command, response, false);
}

// `start` chooses the manager call and both log texts, so the two commands cannot drift apart in
// their checks and answers.
void APICommandManager::SwitchInputStreamPort(APICommand& command, APIResponse& response, bool start)
{
    const char* handler = start ? "StartInputStream" : "StopInputStream";
    if (!IsValidStreamCommand(command, nullptr, handler)) {
        response.set_response_code(APIResponse::ERROR_INVALID_COMMAND);
        return;
    }
    const uint32_t id = StreamIdOf(command);
    if (!(start ? inputStreamManager.StartInputStream(id) : inputStreamManager.StopInputStream(id))) {
        Logger::Log(std::string(handler)
                + (start ? ": unable to start input stream" : ": unable to stop input stream"),
            kLogError);
        response.set_response_code(APIResponse::ERROR);
        return;
    }
    response.set_response_code(APIResponse::SUCCESS);
}

void APICommandManager::SetInputStreamName(APICommand& command, APIResponse& response)
{
    // Taken before the command is validated, hence the test for an entry. The lambda may
    // dereference the pointer without a test, because EditInputStream runs it only after the
    // validator has passed the command. The text lives in the command, which outlasts the call.
    const std::string* name = command.input_streams_size() > 0 ? &command.input_streams(0).name() : nullptr;
    EditInputStream(command, response, "SetInputStreamName", name, [name](InputStream& stream) {
        stream.SetName(*name);
        return "name set to " + *name;
    });
}

// Works as SetInputStreamName does, and the description has the same bound in bytes.
void APICommandManager::SetInputStreamDescription(APICommand& command, APIResponse& response)
{
    const std::string* description
        = command.input_streams_size() > 0 ? &command.input_streams(0).description() : nullptr;
    EditInputStream(
        command, response, "SetInputStreamDescription", description, [description](InputStream& stream) {
            stream.SetDescription(*description);
            return "description set to " + *description;
        });
}

void APICommandManager::SetInputStreamType(APICommand& command, APIResponse& response)
{
    EditInputStream(command, response, "SetInputStreamType", nullptr, [&command](InputStream& stream) {
        // Without a known type the stream keeps its own; the files are written all the same.
        const int apiType = command.input_streams(0).type();
        // Tests the first character: PICTURE gives "picture", so the type is set, while an unknown
        // value gives "" and its first character is the terminator.
        if (*TypeText(apiType) != '\0')
            stream.SetType(FromApiInputStreamType(apiType));
        return std::string("type set to ") + TypeText(apiType);
    });
}

// The shared path of the edits: validate, bound the text, find the stream, change it, write the
// file, log. `edit` runs at most once, on a stream that exists, and returns the text for the log.
// After a refusal neither the stream nor the file has been touched.
void APICommandManager::EditInputStream(APICommand& command, APIResponse& response, const char* handler,
    const std::string* boundedText, const std::function<std::string(InputStream&)>& edit)
{
    if (!IsValidStreamCommand(command, boundedText, handler)) {
        response.set_response_code(APIResponse::ERROR_INVALID_COMMAND);
        return;
    }
    InputStream* stream = inputStreamManager.GetInputStream(StreamIdOf(command));
    if (stream == nullptr) {
        Logger::Log(std::string(handler) + ": unable to find input stream", kLogWarning);
        response.set_response_code(APIResponse::ERROR);
        return;
    }
    const std::string done = edit(*stream);
    inputStreamManager.SaveInputStreams();
    Logger::Log(std::string(handler) + ": " + done, kLogInfo);
    response.set_response_code(APIResponse::SUCCESS);
}

// The held streams leave the scenes and are destroyed before the files are read, so they are gone
// even if the load fails. Loading does not put the new streams back into the scenes. The answer of
// the first step is overwritten by that of the load.
void APICommandManager::LoadInputStreams(APICommand& command, APIResponse& response)
{
    DestroyAllInputStreamsCommand(command, response);
    response.set_response_code(
        inputStreamManager.LoadInputStreams() ? APIResponse::SUCCESS : APIResponse::ERROR);
}

// Here the outcome of the writing is itself the answer, whereas after an edit the answer tells of
// the edit.
void APICommandManager::SaveInputStreams(APICommand&, APIResponse& response)
{
    response.set_response_code(
        inputStreamManager.SaveInputStreams() ? APIResponse::SUCCESS : APIResponse::ERROR);
}

// The entries are pointers to members of one signature, which is why handlers that read nothing
// from the command still take it.
void APICommandManager::AddInputStreamCommands(HandlerTable& table)
{
    using M = APICommandManager;
    table.insert({
        {APICommand::INPUT_STREAM_GET_LIST, &M::GetInputStreamList},
        {APICommand::INPUT_STREAM_CREATE, &M::CreateInputStream},
        {APICommand::INPUT_STREAM_DESTROY, &M::DestroyInputStream},
        {APICommand::INPUT_STREAM_DESTROY_ALL, &M::DestroyAllInputStreamsCommand},
        {APICommand::INPUT_STREAM_START_STREAM, &M::StartInputStream},
        {APICommand::INPUT_STREAM_STOP_STREAM, &M::StopInputStream},
        {APICommand::INPUT_STREAM_SET_NAME, &M::SetInputStreamName},
        {APICommand::INPUT_STREAM_SET_DESCRIPTION, &M::SetInputStreamDescription},
        {APICommand::INPUT_STREAM_SET_TYPE, &M::SetInputStreamType},
        {APICommand::INPUT_STREAM_LOAD, &M::LoadInputStreams},
        {APICommand::INPUT_STREAM_SAVE, &M::SaveInputStreams},
    });
}
