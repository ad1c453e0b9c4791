/*
 * Holds one device's settings and keeps them within limits. Validate checks a plug request before
 * a device is built from it, and Apply checks later changes; both fill in what the message leaves
 * out and pass the result to CheckFrames, so the two follow the same ranges. State copies the
 * settings and frame counts into a message.
 */
#include "platform/capturesim/SimVideoDevice.h"

#include <algorithm>

namespace capturesim {
namespace {

// Four bytes a pixel plus the default padding: width 640 gives 2624.
uint32_t PaddedRow(uint32_t width)
{
    return width * 4 + SimVideoDevice::kDefaultRowPadding;
}

bool IsPrintableAscii(const std::string& text)
{
    // True for empty text, which lets a request without a unique id through Validate. Bytes above
    // 126 fail whether `char` is signed or not.
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 32 && c <= 126; });
}

} // namespace

bool SimVideoDevice::CheckFrames(
    uint32_t width, uint32_t height, uint32_t bytesPerRow, uint32_t rate, std::string* error)
{
    if (width < kMinSide || width > kMaxSide || height < kMinSide || height > kMaxSide) {
        *error = "frame size " + std::to_string(width) + " x " + std::to_string(height)
            + " is outside 16 to 4096";
        return false;
    }
    // The size check above has to come first: with width at most 4096, `width * 4` is at most
    // 16384 and cannot wrap.
    if (bytesPerRow < width * 4 || bytesPerRow > kMaxBytesPerRow) {
        *error = "bytes_per_row " + std::to_string(bytesPerRow) + " is outside " + std::to_string(width * 4)
            + " to 65536";
        return false;
    }
    // There is no lower bound, so rate 0 passes.
    if (rate > kMaxRate) {
        *error = "frame_rate " + std::to_string(rate) + " is above 120";
        return false;
    }
    return true;
}

bool SimVideoDevice::Validate(const Device& wanted, std::string* error)
{
    if (wanted.name().empty() || wanted.name().size() > kMaxNameBytes) {
        *error = "name must be 1 to 255 bytes";
        return false;
    }
    if (wanted.unique_id().size() > kMaxUniqueIdBytes || !IsPrintableAscii(wanted.unique_id())) {
        *error = "unique_id must be 1 to 64 printable ASCII characters";
        return false;
    }
    const uint32_t width = wanted.has_width() ? wanted.width() : kDefaultWidth;
    const uint32_t height = wanted.has_height() ? wanted.height() : kDefaultHeight;
    // Checked before the default row length is made from it, which could wrap.
    if (width > kMaxSide)
        return CheckFrames(width, height, 0, 0, error);
    const uint32_t bytesPerRow = wanted.has_bytes_per_row() ? wanted.bytes_per_row() : PaddedRow(width);
    return CheckFrames(
        width, height, bytesPerRow, wanted.has_frame_rate() ? wanted.frame_rate() : kDefaultRate, error);
}

// Checks nothing itself, so `wanted` must have passed Validate. The id comes separately because
// the one in `wanted` may be empty. `bytesPerRow` is made from the member `width`, which must
// therefore stay declared before it. A device takes presets unless the message says otherwise.
SimVideoDevice::SimVideoDevice(const Device& wanted, std::string deviceUniqueId, uint64_t plugInstance)
    : uniqueId(std::move(deviceUniqueId))
    , name(wanted.name())
    , instance(plugInstance)
    , width(wanted.has_width() ? wanted.width() : kDefaultWidth)
    , height(wanted.has_height() ? wanted.height() : kDefaultHeight)
    , bytesPerRow(wanted.has_bytes_per_row() ? wanted.bytes_per_row() : PaddedRow(width))
    , rate(wanted.has_frame_rate() ? wanted.frame_rate() : kDefaultRate)
    , takesPreset(!wanted.has_takes_preset() || wanted.takes_preset())
    , attachFails(wanted.attach_fails())
{}

bool SimVideoDevice::Apply(const FrameSettings& settings, std::string* error)
{
    const uint32_t newWidth = settings.has_width() ? settings.width() : width;
    const uint32_t newHeight = settings.has_height() ? settings.height() : height;
    // As in Validate, a width that is too large is refused before PaddedRow multiplies it.
    if (newWidth > kMaxSide)
        return CheckFrames(newWidth, newHeight, 0, 0, error);
    uint32_t newRow = bytesPerRow;
    if (settings.has_bytes_per_row())
        newRow = settings.bytes_per_row();
    else if (newWidth != width)
        newRow = PaddedRow(newWidth);
    const uint32_t newRate = settings.has_rate() ? settings.rate() : rate;
    if (!CheckFrames(newWidth, newHeight, newRow, newRate, error))
        return false;
    // Assigned only after the whole combination has passed, so a refused request leaves no
    // half-made change.
    width = newWidth;
    height = newHeight;
    bytesPerRow = newRow;
    rate = newRate;
    return true;
}

DeviceState SimVideoDevice::State() const
{
    DeviceState state;
    state.set_unique_id(uniqueId);
    state.set_name(name);
    state.set_width(width);
    state.set_height(height);
    state.set_bytes_per_row(bytesPerRow);
    state.set_frame_rate(rate);
    state.set_takes_preset(takesPreset);
    state.set_attach_fails(attachFails);
    // Deliveries and frames made are counted apart, by NoteDelivered and MakeFrame, so the two
    // numbers can differ.
    state.set_frames_delivered(delivered);
    state.set_last_frame(lastFrame);
    return state;
}

} // namespace capturesim
