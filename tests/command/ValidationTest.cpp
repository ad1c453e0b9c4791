// The checks before each handler: one table of commands that pass or are
// refused with exactly one error line, how a camera is classified, and a
// camera setting turned into its protocol entry.
#include "command/Validation.h"
#include "camera/CameraSettings.h"
#include "camera/ProxyResponse.h"
#include "core/GlobalSettings.h"
#include "tests/support/LogReader.h"

#include <gtest/gtest.h>

#include <functional>

using qvxapi::APICamera;
using qvxapi::APICameraSetting;
using qvxapi::APICommand;
using qvxapi::APIGlobalSettings;
using qvxapi::APIResponse;

namespace {

// A null description leaves the field unset, while "" sets it to an empty text, so the table can
// try both. The setter copies the characters, which lets a row pass c_str() of a temporary string.
APICommand StreamRequest(int32_t pid, const char* description)
{
    APICommand command;
    auto* request = command.add_stream_requests();
    request->set_host_pid(pid);
    if (description != nullptr)
        request->set_host_description(description);
    return command;
}

// An empty optional leaves its field unset, which differs from a bad value: a scene without an id
// passes, though an id of -1 or 32 is refused.
APICommand Scene(std::optional<int32_t> id, std::optional<int32_t> zorder)
{
    APICommand command;
    auto* scene = command.add_scenes();
    if (id)
        scene->set_id(*id);
    if (zorder)
        scene->set_source_zorder(*zorder);
    return command;
}

APICommand InputStream(int32_t id)
{
    APICommand command;
    command.add_input_streams()->set_id(id);
    return command;
}

// Both names are set even when empty, so "without serial" in the table means an empty text, not an
// unset field. The type of the settings is the same throughout because the limit under test is on
// their number; the default of 0 gives the command that ValidateCameraSettings refuses.
APICommand Camera(const std::string& model, const std::string& serial, int settings = 0)
{
    APICommand command;
    APICamera* camera = command.add_cameras();
    camera->set_model_name(model);
    camera->set_serial_number(serial);
    for (int i = 0; i < settings; ++i)
        camera->add_camera_settings()->set_type(APICameraSetting::AV);
    return command;
}

// With present false the other arguments are ignored. Calling mutable_global_settings would itself
// create the submessage, so it has to stay inside the condition.
APICommand Settings(bool present, APIGlobalSettings::StreamSize size, int32_t width, int32_t height)
{
    APICommand command;
    if (present) {
        APIGlobalSettings* settings = command.mutable_global_settings();
        settings->set_stream_size(size);
        settings->set_custom_stream_width(width);
        settings->set_custom_stream_height(height);
    }
    return command;
}

} // namespace

TEST(Validation, EachValidatorPassesOrRefusesWithOneLine)
{
    GlobalSettings::SetLogLevel(4, false);
    using Check = std::function<bool(APICommand*)>;
    const Check streamRequest = [](APICommand* c) { return ValidateStreamRequest(c, false); };
    // The flag waives the need for a description, not the limit on its length: 4097 bytes are
    // refused here too.
    const Check pidOnly = [](APICommand* c) { return ValidateStreamRequest(c, true); };
    const Check scene = [](APICommand* c) { return ValidateScene(c); };
    const Check inputStream = [](APICommand* c) { return ValidateInputStream(c); };
    const Check camera = [](APICommand* c) { return ValidateCamera(c); };
    const Check settings = [](APICommand* c) { return ValidateCameraSettings(c); };
    const Check global = [](APICommand* c) { return ValidateGlobalSettings(c); };
    const char* kStream = "ValidateStreamRequest: invalid stream request command";
    const char* kScene = "ValidateScene: invalid scene command";
    const char* kInput = "ValidateInputStream: invalid input stream command";
    const char* kCamera = "ValidateCamera: invalid camera command";
    const char* kSettings = "ValidateCameraSettings: invalid camera settings command";
    const char* kGlobal = "ValidateGlobalSettings: invalid global settings command";
    // The refusal field holds both expectations: null means the validator returns true and logs
    // nothing, a text means it returns false and logs just that text.
    struct Case {
        const char* what;
        Check check;
        // Without a value the validator is handed a null pointer, which it must refuse.
        std::optional<APICommand> command;
        const char* refusal; // null: passes
    };
    // Limits are tried on both sides: 4096 bytes pass and 4097 do not, ids of 31 pass but 32 and
    // -1 do not, and 1024 settings pass where 1025 fail. A pid of 0 is refused, while -5 passes.
    // Absent global settings pass, though an absent stream request, scene, input stream or camera
    // is refused.
    const Case cases[] = {
        {"create with a description", streamRequest, StreamRequest(1234, "Host"), nullptr},
        {"create without a description", streamRequest, StreamRequest(1234, nullptr), kStream},
        {"create with an empty description", streamRequest, StreamRequest(1234, ""), kStream},
        {"a description of 4 KiB", streamRequest, StreamRequest(1234, std::string(4096, 'd').c_str()),
            nullptr},
        {"a description above 4 KiB", pidOnly, StreamRequest(1234, std::string(4097, 'd').c_str()), kStream},
        {"destroy needs the pid only", pidOnly, StreamRequest(1234, nullptr), nullptr},
        {"pid 0", pidOnly, StreamRequest(0, "Host"), kStream},
        {"negative pid", pidOnly, StreamRequest(-5, nullptr), nullptr},
        {"no stream request", pidOnly, APICommand(), kStream},
        {"no command", pidOnly, std::nullopt, kStream},
        {"scene without id", scene, Scene(std::nullopt, std::nullopt), nullptr},
        {"scene 31 z 31", scene, Scene(31, 31), nullptr},
        {"scene 32", scene, Scene(32, 0), kScene},
        {"scene -1", scene, Scene(-1, 0), kScene},
        {"z-order 32", scene, Scene(0, 32), kScene},
        {"no scene", scene, APICommand(), kScene},
        {"input stream 31", inputStream, InputStream(31), nullptr},
        {"input stream 32", inputStream, InputStream(32), kInput},
        {"input stream -1", inputStream, InputStream(-1), kInput},
        {"no input stream", inputStream, APICommand(), kInput},
        {"camera", camera, Camera("Movrin Zarn R8", "S1"), nullptr},
        {"camera without serial", camera, Camera("Movrin Zarn R8", ""), kCamera},
        {"camera without model", camera, Camera("", "S1"), kCamera},
        {"names of 4 KiB", camera, Camera(std::string(4096, 'm'), std::string(4096, 's')), nullptr},
        {"model above 4 KiB", camera, Camera(std::string(4097, 'm'), "S1"), kCamera},
        {"serial above 4 KiB", camera, Camera("Movrin Zarn R8", std::string(4097, 's')), kCamera},
        {"no camera", camera, APICommand(), kCamera},
        {"one setting", settings, Camera("M", "S", 1), nullptr},
        {"1024 settings", settings, Camera("M", "S", 1024), nullptr},
        {"1025 settings", settings, Camera("M", "S", 1025), kSettings},
        {"no settings", settings, Camera("M", "S"), kSettings},
        {"no global settings", global, Settings(false, APIGlobalSettings::CUSTOM, 0, 0), nullptr},
        {"custom 0 wide", global, Settings(true, APIGlobalSettings::CUSTOM, 0, 900), kGlobal},
        {"custom 1600 x 900", global, Settings(true, APIGlobalSettings::CUSTOM, 1600, 900), nullptr},
    };
    qvxtest::LogReader log;
    for (const Case& c : cases) {
        // A validator may change its command, as ValidateCamera does with the model name, so each
        // row works on a copy of its const case.
        std::optional<APICommand> command = c.command;
        EXPECT_EQ(c.check(command ? &*command : nullptr), c.refusal == nullptr) << c.what;
        // One reader serves the whole table, so the new lines are fetched for passing rows as
        // well; lines left unread would be counted against the next row.
        const auto texts = log.NewTexts();
        if (c.refusal == nullptr)
            EXPECT_TRUE(texts.empty()) << c.what;
        else
            EXPECT_EQ(texts, std::vector<std::string>{c.refusal}) << c.what;
    }
}

TEST(Validation, CamerasAreClassifiedByTheirModelName)
{
    struct Case {
        std::string model;
        std::string serial;
        APICamera::ConnectionType type;
        std::string modelAfter;
    };
    // The marker " (WiFi)" is seven bytes long, so the first name loses just the marker, but
    // "Movrin Zarn (WiFi) R8 Mk2" loses " R8 Mk2". In the last case the seven bytes begin at \xa9,
    // the second half of a character, so the \xc3 before it goes too. That literal is split
    // because the hex escape would otherwise swallow "abcdef" as further digits. "Movrin Digital
    // Camera" is USB with serial S1, but a capture device when the serial repeats the model.
    const Case cases[] = {
        {"Movrin Zarn R8 (WiFi)", "S1", APICamera::WIRELESS, "Movrin Zarn R8"},
        {"Movrin Zarn R8", "S1", APICamera::USB, "Movrin Zarn R8"},
        {"Camera with Movrin Pivra inside", "S1", APICamera::USB, "Camera with Movrin Pivra inside"},
        {"Movrin Digital Camera", "S1", APICamera::USB, "Movrin Digital Camera"},
        {"Movrin Digital Camera", "Movrin Digital Camera", APICamera::CAPTURE_DEVICE,
            "Movrin Digital Camera"},
        {"FaceTime HD Camera", "0x1420000005ac8600", APICamera::CAPTURE_DEVICE, "FaceTime HD Camera"},
        // The last seven bytes go, wherever the marker stood.
        {"Movrin Zarn (WiFi) R8 Mk2", "S1", APICamera::WIRELESS, "Movrin Zarn (WiFi)"},
        // A cut inside a multi-byte character takes the whole character.
        {"Movrin Zarn (WiFi) \xc3\xa9"
         "abcdef",
            "S1", APICamera::WIRELESS, "Movrin Zarn (WiFi) "},
    };
    for (const Case& c : cases) {
        APICommand command = Camera(c.model, c.serial);
        // The second camera carries the marker too, so a validator that went through the whole
        // list would be caught changing it.
        command.add_cameras()->set_model_name("Movrin Zarn R8 (WiFi)");
        ASSERT_TRUE(ValidateCamera(&command)) << c.model;
        // Presence is checked apart from the value, because the getter of an unset enum field
        // returns a default that could match by chance.
        EXPECT_TRUE(command.cameras(0).has_connection_type());
        EXPECT_EQ(command.cameras(0).connection_type(), c.type) << c.model;
        EXPECT_EQ(command.cameras(0).model_name(), c.modelAfter);
        // Element 1 keeps what was sent.
        EXPECT_EQ(command.cameras(1).model_name(), "Movrin Zarn R8 (WiFi)");
        EXPECT_FALSE(command.cameras(1).has_connection_type());
    }
}

TEST(Validation, ProxyRepliesKeepOnlyTheCodesPeersKnow)
{
    for (const auto& [code, kept] :
        std::vector<std::pair<int, bool>>{{1, true}, {2, true}, {3, true}, {0, false}, {77, false}}) {
        APIResponse response;
        response.set_response_code(static_cast<APIResponse::ResponseCode>(code));
        EXPECT_EQ(ValidateProxyResponse(&response), kept) << code;
        // A refused code is overwritten in the reply itself: 77 makes the call return false and
        // leaves ERROR in the field.
        EXPECT_EQ(response.response_code(), kept ? code : APIResponse::ERROR);
    }
}

// A helper's reply meets the bounds a command's names meet, so that no camera
// is held that no command could name; a reply naming no camera needs none.
TEST(Validation, ProxyRepliesNameOnlyCamerasACommandCouldName)
{
    GlobalSettings::SetLogLevel(4, false);
    const char* kRefused = "ValidateProxyResponse: invalid camera in proxy reply";
    struct Case {
        const char* what;
        bool named; // the reply has cameras[0]
        std::string model;
        std::string serial;
        bool kept;
    };
    // A Wi-Fi name in a command is seven bytes longer than the model, so 4089 bytes still fit
    // (4089 + 7 = 4096) and 4090 do not. The serial gets no marker and may use all 4096. Names
    // must also be valid UTF-8: \xFF never occurs in it, \xC3 needs a following byte, and
    // \xED\xA0\x80 would encode the surrogate U+D800. Two empty names are kept here, although
    // ValidateCamera refuses them in a command.
    const Case cases[] = {
        {"no camera", false, "", "", true},
        {"a camera without names", true, "", "", true},
        {"the longest names a Wi-Fi command can carry", true, std::string(4089, 'm'), std::string(4096, 's'),
            true},
        {"a model the Wi-Fi marker takes past 4 KiB", true, std::string(4090, 'm'), "S1", false},
        {"valid multi-byte names", true, "Movrin Zarn \xC3\xA9", "S\xE2\x82\xAC", true},
        {"model above 4 KiB", true, std::string(5023, 'm'), "S1", false},
        {"serial above 4 KiB", true, "Movrin Zarn W1", std::string(4097, 's'), false},
        {"model with a stray byte", true, "Movrin Zarn \xFF", "S1", false},
        {"model cut inside a character", true, "Movrin Zarn \xC3", "S1", false},
        {"serial with a surrogate", true, "Movrin Zarn W1", "S\xED\xA0\x80", false},
    };
    for (const Case& c : cases) {
        APIResponse response;
        response.set_response_code(APIResponse::SUCCESS);
        if (c.named) {
            response.add_cameras()->set_model_name(c.model);
            response.mutable_cameras(0)->set_serial_number(c.serial);
        }
        // Only the camera refusal is counted below, so other log lines would not fail this test,
        // unlike in the table of commands.
        qvxtest::LogReader log;
        EXPECT_EQ(ValidateProxyResponse(&response), c.kept) << c.what;
        EXPECT_EQ(response.response_code(), c.kept ? APIResponse::SUCCESS : APIResponse::ERROR) << c.what;
        const std::vector<std::string> texts = log.NewTexts();
        EXPECT_EQ(qvxtest::LogReader::Count(texts, kRefused), c.kept ? 0u : 1u) << c.what;
    }
}

TEST(Validation, FillApiCameraSettingListsValuesWithTheirTexts)
{
    std::unique_ptr<CameraSetting> whiteBalance
        = CameraSettings::MakeSetting(APICameraSetting::WHITE_BALANCE);
    KpxPropertyDesc desc{};
    desc.count = 4;
    desc.values[0] = 0;
    desc.values[1] = 1;
    // This value is left out of both the values and the descriptions expected below, which keeps
    // the two lists parallel: 5 moves up to index 2, next to "Strobe".
    desc.values[2] = 0x8000;
    desc.values[3] = 5;
    whiteBalance->SetDescription(&desc);
    whiteBalance->SetCurrentValue(1);
    // It gets neither a description nor a current value, and must come out like the null setting.
    std::unique_ptr<CameraSetting> restored = CameraSettings::MakeSetting(APICameraSetting::AV);

    APICamera camera;
    // Each call appends one entry, even for a null setting, so the entries follow the order of the
    // calls. The type is passed separately because a null setting has none to give.
    FillApiCameraSetting(whiteBalance.get(), APICameraSetting::WHITE_BALANCE, &camera);
    FillApiCameraSetting(nullptr, APICameraSetting::ISO, &camera);
    FillApiCameraSetting(restored.get(), APICameraSetting::AV, &camera);
    ASSERT_EQ(camera.camera_settings_size(), 3);
    const APICameraSetting& wb = camera.camera_settings(0);
    EXPECT_EQ(wb.type(), APICameraSetting::WHITE_BALANCE);
    EXPECT_TRUE(wb.available());
    EXPECT_EQ(wb.current_value(), 1);
    EXPECT_EQ(std::vector<int32_t>(wb.valid_values().begin(), wb.valid_values().end()),
        (std::vector<int32_t>{0, 1, 5}));
    EXPECT_EQ(
        std::vector<std::string>(wb.valid_value_descriptions().begin(), wb.valid_value_descriptions().end()),
        (std::vector<std::string>{"Auto", "Daylight", "Strobe"}));
    // Such a setting is announced with an explicit false, and its current value stays unset
    // instead of reading as a real 0.
    for (int i : {1, 2}) {
        const APICameraSetting& missing = camera.camera_settings(i);
        EXPECT_TRUE(missing.has_available());
        EXPECT_FALSE(missing.available());
        EXPECT_FALSE(missing.has_current_value());
        EXPECT_EQ(missing.valid_values_size(), 0);
    }
}
