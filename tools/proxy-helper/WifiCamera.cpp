/*
 * Models a camera as a small state machine driven by Answer, which turns each command into a
 * handler call and the handler's result into the response code. The states nest: a stream needs an
 * open session, and preview and recording need the stream, so ending an outer state also ends
 * those inside it. Settings and the two flags outlive a session, since closing does not reset
 * them.
 */
#include "tools/proxy-helper/WifiCamera.h"

#include <algorithm>

using qvxapi::APICamera;
using qvxapi::APICameraSetting;
using qvxapi::APICommand;
using qvxapi::APIResponse;

namespace {

// Both ends are included when last lies a whole number of steps from first: Steps(-24, 24, 8)
// gives the seven values -24, -16, -8, 0, 8, 16, 24. The step must be positive or the loop does
// not end properly.
std::vector<int32_t> Steps(int32_t first, int32_t last, int32_t step)
{
    std::vector<int32_t> values;
    for (int32_t value = first; value <= last; value += step)
        values.push_back(value);
    return values;
}

} // namespace

WifiCamera::WifiCamera(proxyhelper::Identity identity_, bool paired_)
    : identity(std::move(identity_))
    , paired(paired_)
{
    // Each entry is the current value, then the values accepted. The starting value must be in its
    // own list, a rule SetSettings then preserves.
    settings[APICameraSetting::AV] = {0x30, Steps(0x20, 0x58, 8)};
    settings[APICameraSetting::EXPOSURE_COMPENSATION] = {0, Steps(-24, 24, 8)};
    settings[APICameraSetting::ISO] = {0, {0, 72, 75, 77, 80, 83}};
    settings[APICameraSetting::PICTURE_STYLE] = {0x81, Steps(0x81, 0x88, 1)};
    settings[APICameraSetting::TV] = {0x68, Steps(0x60, 0x98, 8)};
    settings[APICameraSetting::WHITE_BALANCE] = {0, {0, 1, 2, 3, 4, 5, 8, 9, 23}};
    settings[APICameraSetting::COLOR_TEMPERATURE] = {5200, Steps(2500, 10000, 100)};
    settings[APICameraSetting::ZOOM] = {0, Steps(0, 9, 1)};
}

APIResponse WifiCamera::Answer(const APICommand& command)
{
    APIResponse response;
    // Stands for every command type without a case below.
    int code = APIResponse::ERROR_INVALID_COMMAND;
    // Checked before the switch, so a command meant for another camera changes no state here.
    if (NamesOtherCamera(command)) {
        response.set_response_code(APIResponse::ERROR);
        return response;
    }
    switch (command.command_type()) {
    case APICommand::CAMERA_OPEN_SESSION:
        code = Open(response);
        break;
    case APICommand::CAMERA_CLOSE_SESSION:
        code = Close();
        break;
    case APICommand::CAMERA_START_STREAM:
        code = StartStream(response);
        break;
    case APICommand::CAMERA_STOP_STREAM:
        code = StopStream();
        break;
    case APICommand::CAMERA_START_PREVIEW:
        code = StartPreview();
        break;
    case APICommand::CAMERA_STOP_PREVIEW:
        // Stopping succeeds even when no preview runs, unlike stopping a recording.
        previewing = false;
        code = APIResponse::SUCCESS;
        break;
    case APICommand::CAMERA_START_RECORDING:
        code = SetRecording(true);
        break;
    case APICommand::CAMERA_STOP_RECORDING:
        code = SetRecording(false);
        break;
    case APICommand::CAMERA_GET_SETTINGS:
        code = GetSettings(response);
        break;
    case APICommand::CAMERA_SET_SETTINGS:
        code = SetSettings(command);
        break;
    case APICommand::CAMERA_PUSH_TO_FOCUS:
    case APICommand::CAMERA_SYNC_TIME:
        // Nothing is simulated for these two; they only need an open session.
        code = sessionOpen ? APIResponse::SUCCESS : APIResponse::ERROR;
        break;
    case APICommand::CAMERA_ENABLE_GAZE_CORRECTION:
        code = SetFlag(command, true);
        break;
    case APICommand::CAMERA_ENABLE_BACKGROUND_BLUR:
        code = SetFlag(command, false);
        break;
    default:
        break;
    }
    response.set_response_code(APIResponse::ResponseCode(code));
    return response;
}

// Only the first camera is looked at. With both names empty it counts as this one, but once either
// is given both must match: the right model with an empty serial number is refused.
bool WifiCamera::NamesOtherCamera(const APICommand& command) const
{
    if (command.cameras_size() == 0)
        return false;
    const APICamera& named = command.cameras(0);
    if (named.model_name().empty() && named.serial_number().empty())
        return false;
    return named.model_name() != identity.model_name() || named.serial_number() != identity.serial_number();
}

// The returned entry belongs to the response; GetSettings uses it to append the settings.
APICamera* WifiCamera::AddSelf(APIResponse& response) const
{
    APICamera* camera = response.add_cameras();
    camera->set_model_name(identity.model_name());
    camera->set_serial_number(identity.serial_number());
    camera->set_connection_type(APICamera::WIRELESS);
    camera->set_enable_gaze_correction(gazeCorrection);
    camera->set_enable_background_blur(backgroundBlur);
    return camera;
}

// Opening again while open succeeds and leaves a running stream alone.
int WifiCamera::Open(APIResponse& response)
{
    if (!paired)
        return APIResponse::ERROR;
    sessionOpen = true;
    AddSelf(response);
    return APIResponse::SUCCESS;
}

int WifiCamera::Close()
{
    // Stopping the stream first keeps streaming from outliving the session. Closing without a
    // session succeeds too.
    StopStream();
    sessionOpen = false;
    return APIResponse::SUCCESS;
}

int WifiCamera::StartStream(APIResponse& response)
{
    if (!sessionOpen)
        return APIResponse::ERROR;
    streaming = true;
    AddSelf(response);
    return APIResponse::SUCCESS;
}

int WifiCamera::StopStream()
{
    // Preview and recording cannot go on without the stream, so they are cleared with it.
    previewing = false;
    recording = false;
    streaming = false;
    return APIResponse::SUCCESS;
}

int WifiCamera::StartPreview()
{
    if (!streaming)
        return APIResponse::ERROR;
    previewing = true;
    return APIResponse::SUCCESS;
}

int WifiCamera::SetRecording(bool on)
{
    // A request for the state already held is an error. Stopping a recording after the stream has
    // stopped therefore fails, because StopStream already ended it.
    if (!streaming || recording == on)
        return APIResponse::ERROR;
    recording = on;
    return APIResponse::SUCCESS;
}

int WifiCamera::GetSettings(APIResponse& response) const
{
    if (!sessionOpen)
        return APIResponse::ERROR;
    APICamera* camera = AddSelf(response);
    // The map yields settings in ascending type order. Values and descriptions are added in pairs,
    // so the same index in both lists refers to the same value.
    for (const auto& [type, setting] : settings) {
        APICameraSetting* out = camera->add_camera_settings();
        out->set_type(APICameraSetting::Type(type));
        out->set_available(true);
        out->set_current_value(setting.current);
        for (int32_t value : setting.valid) {
            out->add_valid_values(value);
            out->add_valid_value_descriptions(std::to_string(value));
        }
    }
    return APIResponse::SUCCESS;
}

// Values the camera does not list are left out, and the rest still taken.
int WifiCamera::SetSettings(const APICommand& command)
{
    // A command without settings is invalid whether or not a session is open, so this comes before
    // the session check.
    if (command.cameras_size() == 0 || command.cameras(0).camera_settings_size() == 0)
        return APIResponse::ERROR_INVALID_COMMAND;
    if (!sessionOpen)
        return APIResponse::ERROR;
    for (const APICameraSetting& given : command.cameras(0).camera_settings()) {
        // Uses find, as operator[] would add an entry for an unknown type and GetSettings would
        // then report it.
        const auto setting = settings.find(given.type());
        if (setting == settings.end())
            continue;
        const std::vector<int32_t>& valid = setting->second.valid;
        // With the color temperature at 5200, a given 5300 is stored, while 5250 falls between the
        // steps of 100 and leaves 5200 in place. The answer is SUCCESS either way, so a caller
        // must read the settings back to see what was taken.
        if (std::find(valid.begin(), valid.end(), given.current_value()) != valid.end())
            setting->second.current = given.current_value();
    }
    return APIResponse::SUCCESS;
}

int WifiCamera::SetFlag(const APICommand& command, bool gaze)
{
    if (!sessionOpen)
        return APIResponse::ERROR;
    // The new state comes from the camera entry in the command, so a command without one turns the
    // flag off.
    const APICamera* named = command.cameras_size() > 0 ? &command.cameras(0) : nullptr;
    if (gaze)
        gazeCorrection = named != nullptr && named->enable_gaze_correction();
    else
        backgroundBlur = named != nullptr && named->enable_background_blur();
    return APIResponse::SUCCESS;
}
