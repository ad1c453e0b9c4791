/*
 * Builds the helper's start settings from a text-format file named by an environment variable.
 * Load parses the file, fills in what is missing and then checks the result, so the checks see the
 * final values. The frame bounds are a public function because the control port applies them to
 * later changes too.
 */
#include "tools/proxy-helper/HelperScenario.h"

#include "core/OpenFile.h"

#include <google/protobuf/text_format.h>

#include <cstdlib>

namespace HelperScenario {
namespace {

constexpr size_t kMaxFileSize = 1 << 20;
constexpr size_t kMaxReplyNameBytes = 65536;

bool IsName(const std::string& text)
{
    if (text.empty() || text.size() > 255)
        return false;
    for (char c : text) {
        // Works whether char is signed or not: bytes from 0x80 up are either negative, so below
        // 0x20, or above 0x7E.
        if (c < 0x20 || c > 0x7E)
            return false;
    }
    return true;
}

// An empty camera name counts as missing. A frame field is filled only when absent, so an explicit
// width of 0 stays and is refused by Check.
void FillDefaults(proxyhelper::Scenario* scenario)
{
    proxyhelper::Identity* camera = scenario->mutable_camera();
    if (camera->model_name().empty())
        camera->set_model_name("Movrin Zarn W1");
    if (camera->serial_number().empty())
        camera->set_serial_number("WIFI0001");
    proxyhelper::FrameSettings* frames = scenario->mutable_frames();
    if (!frames->has_width())
        frames->set_width(640);
    if (!frames->has_height())
        frames->set_height(360);
    if (!frames->has_bytes_per_pixel())
        frames->set_bytes_per_pixel(4);
    if (!frames->has_rate())
        frames->set_rate(30);
}

bool Check(const proxyhelper::Scenario& scenario, std::string* error)
{
    if (!IsName(scenario.camera().model_name()) || !IsName(scenario.camera().serial_number())) {
        *error = "camera names must be 1 to 255 printable ASCII characters";
        return false;
    }
    // Looser than the camera's own names: empty, long or unprintable ones pass, and an absent
    // message reads as empty names.
    const proxyhelper::Identity& named = scenario.open_reply_camera();
    if (named.model_name().size() > kMaxReplyNameBytes || named.serial_number().size() > kMaxReplyNameBytes) {
        *error = "open_reply_camera names must be at most 65536 bytes";
        return false;
    }
    if (scenario.start_delay_ms() > 10000) {
        *error = "start_delay_ms is above 10000";
        return false;
    }
    if (scenario.unserved_after_pid_ms() > 60000) {
        *error = "unserved_after_pid_ms is above 60000";
        return false;
    }
    return CheckFrames(scenario.frames(), error);
}

} // namespace

// Absent fields pass, so a control request may carry only the settings it changes. The lower bound
// on the rate also protects the frame sender's division by it.
bool CheckFrames(const proxyhelper::FrameSettings& frames, std::string* error)
{
    if ((frames.has_width() && (frames.width() < 1 || frames.width() > 4096))
        || (frames.has_height() && (frames.height() < 1 || frames.height() > 4096))) {
        *error = "frame sides must be 1 to 4096";
        return false;
    }
    if (frames.has_bytes_per_pixel() && frames.bytes_per_pixel() != 3 && frames.bytes_per_pixel() != 4) {
        *error = "bytes_per_pixel must be 3 or 4";
        return false;
    }
    if (frames.has_rate() && (frames.rate() < 1 || frames.rate() > 60)) {
        *error = "rate must be 1 to 60";
        return false;
    }
    return true;
}

bool Load(proxyhelper::Scenario* scenario, std::string* error)
{
    scenario->Clear();
    const char* path = std::getenv(kVariable);
    // A variable set to nothing is treated like an unset one, and the defaults alone apply.
    if (path != nullptr && *path != '\0') {
        std::string text;
        if (ReadWholeFile(path, &text, kMaxFileSize) != 0) {
            *error = std::string(path) + ": cannot be read, or is larger than 1 MiB";
            return false;
        }
        if (!google::protobuf::TextFormat::ParseFromString(text, scenario)) {
            *error = std::string(path) + ": does not parse";
            return false;
        }
    }
    // Must come before Check, which would refuse the empty camera names of a scenario without a
    // file.
    FillDefaults(scenario);
    if (Check(*scenario, error))
        return true;
    // Puts the file's path before the reason from Check, which does not know it.
    if (path != nullptr)
        *error = std::string(path) + ": " + *error;
    return false;
}

} // namespace HelperScenario
