/*
 * Models one camera as a property table with a little state around it, and answers the host's
 * reads, writes and commands from that table. A wanted camera is checked and its table built
 * before the object exists, so a bad request yields only an error text. Host writes, commands and
 * changes made on the camera itself store into the same table, add the ids whose value changed to
 * `changed`, and then let UpdateLiveView start or stop the frame pacer. Time is passed in by the
 * caller. The property and command calls do not look at the answer mode or the session, so the
 * caller must do that first.
 */
#include "platform/kpxkit/SimCamera.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

namespace kpxsim {
namespace {

// 255 characters and a NUL just fill the 256-byte deviceDescription of KpxDeviceInfo. The reported
// serial number may be longer because it is read as a property, which has no such fixed array.
constexpr size_t kMaxNameLength = 255;
constexpr size_t kMaxTextLength = 255;
constexpr size_t kMaxReportedSerialLength = 1023;
constexpr size_t kMaxDataBytes = 4096;
// Only these bits, 0x0A together, turn live view on. An output value of 0x01 can be stored but
// leaves it off.
constexpr uint32_t kEvfOutputBits = kKpxEvfOutput_Full | kKpxEvfOutput_Low;
constexpr size_t kMaxTextBytes = kMaxTextLength + 1;

std::string Hex(uint32_t value)
{
    // The longest result, "0xFFFFFFFF", takes 11 bytes with its NUL.
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

// Names travel into the service's port names, file records and logs: keep
// them to printable ASCII.
bool CheckName(const std::string& name, const char* what, std::string* error)
{
    if (name.empty() || name.size() > kMaxNameLength) {
        *error = std::string(what) + " must be 1 to 255 characters";
        return false;
    }
    // This also refuses bytes above 0x7F whether char is signed or not: as negative numbers they
    // fail the lower bound, as positive ones the upper.
    if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c <= 0x7E; })) {
        *error = std::string(what) + " must be printable ASCII";
        return false;
    }
    return true;
}

// The SDK reports a name as these bytes: any bytes but zero, so the service
// meets names that are not text.
bool CheckReportedName(const std::string& bytes, size_t maxLength, const char* what, std::string* error)
{
    // A zero byte would end the name early for a host that reads it as a C string.
    if (bytes.empty() || bytes.size() > maxLength || bytes.find('\0') != std::string::npos) {
        *error = std::string(what) + " must be 1 to " + std::to_string(maxLength) + " bytes other than zero";
        return false;
    }
    return true;
}

// The allowed values and access given, and the property is the camera's.
bool Store(const Property& given, SimProperty property, PropertyTable* table)
{
    // An empty list cannot be told from one not given, so it leaves the present allowed values
    // alone rather than clearing them.
    if (given.allowed_size() > 0)
        property.allowed.assign(given.allowed().begin(), given.allowed().end());
    if (given.has_read_only())
        property.readOnly = given.read_only();
    (*table)[given.id()] = std::move(property);
    return true;
}

// A property given as raw bytes: any type, any size.
bool ApplyData(const Property& given, const std::string& name, PropertyTable* table, std::string* error)
{
    if (given.data().empty() || given.data().size() > kMaxDataBytes || given.has_value()
        || given.has_text()) {
        *error = name + " takes 1 to 4096 bytes of data and no value or text besides";
        return false;
    }
    SimProperty property;
    // Starting from the entry already there keeps its type, allowed values and access wherever the
    // request gives none.
    if (const auto found = table->find(given.id()); found != table->end())
        property = found->second;
    if (given.has_type())
        property.type = given.type();
    property.bytes.assign(given.data().begin(), given.data().end());
    return Store(given, std::move(property), table);
}

// Changes one entry of the table, or adds it. All work is done on a copy that only Store puts
// back, so a refused override leaves the entry as it was.
bool ApplyOverride(const Property& given, PropertyTable* table, std::string* error)
{
    const std::string name = "property " + Hex(given.id());
    if (given.id() == 0 || given.id() == kKpxPropID_SerialNumber) {
        *error = name + " cannot be set in a camera";
        return false;
    }
    if (given.allowed_size() > kKpxPropertyDescMaxValues) {
        *error = name + " has more than 128 allowed values";
        return false;
    }
    // Raw data goes first because it may change a property's type and size, which the typed path
    // below refuses.
    if (given.has_data())
        return ApplyData(given, name, table, error);
    auto found = table->find(given.id());
    SimProperty property;
    if (found != table->end()) {
        property = found->second;
        if (given.has_type() && given.type() != property.type) {
            *error = name + " keeps its type " + std::to_string(property.type);
            return false;
        }
    } else {
        // A property new to the table is an unsigned integer of value 0 unless the request says
        // otherwise.
        const uint32_t type = given.has_type() ? given.type() : kKpxDataType_UInt32;
        if (type == kKpxDataType_String)
            property = SimProperty::Text("", false);
        else if (type == kKpxDataType_Int32 || type == kKpxDataType_UInt32)
            property = SimProperty::Integer(type, 0);
        else {
            *error = name + " has type " + std::to_string(type) + "; 2, 8 or 9 are possible";
            return false;
        }
    }
    // A type that is neither integer nor text, such as a fixed-size record, can only be overridden
    // with raw data; even its access or allowed values cannot be changed on this path.
    if (!property.IsInteger() && property.type != kKpxDataType_String) {
        *error = name + " cannot be changed";
        return false;
    }
    if (given.has_value()) {
        if (!property.IsInteger() || !property.FitsType(given.value())) {
            *error = name + " cannot hold the value " + std::to_string(given.value());
            return false;
        }
        property.SetInt(given.value());
    }
    if (given.has_text()) {
        if (property.type != kKpxDataType_String || given.text().size() > kMaxTextLength
            || given.text().find('\0') != std::string::npos) {
            *error = name + " cannot hold the text given";
            return false;
        }
        // Text() makes a new property, so the present access flag is handed on; Store may still
        // replace it.
        property = SimProperty::Text(given.text(), property.readOnly);
    }
    return Store(given, std::move(property), table);
}

// The seven words of the clock property from seconds since 1970.
std::vector<uint8_t> ClockWords(uint32_t seconds)
{
    const time_t time = seconds;
    tm utc{};
    gmtime_r(&time, &utc);
    // tm counts years from 1900 and months from 0, hence the two corrections. 86400 seconds give
    // 1970, 1, 2, 0, 0, 0, 0, which makes 28 bytes in the machine's own byte order.
    const uint32_t words[7]
        = {static_cast<uint32_t>(utc.tm_year + 1900), static_cast<uint32_t>(utc.tm_mon + 1),
            static_cast<uint32_t>(utc.tm_mday), static_cast<uint32_t>(utc.tm_hour),
            static_cast<uint32_t>(utc.tm_min), static_cast<uint32_t>(utc.tm_sec), 0};
    std::vector<uint8_t> bytes(sizeof words);
    std::memcpy(bytes.data(), words, sizeof words);
    return bytes;
}

} // namespace

// The order is defaults, overrides, removals, so an id that is both overridden and listed as
// missing ends up missing. On failure the table may be half changed and the caller must drop it.
bool SimCamera::BuildProperties(const Camera& wanted, PropertyTable* table, std::string* error)
{
    *table = DefaultProperties(wanted.model_name(),
        wanted.has_reported_serial_number() ? wanted.reported_serial_number() : wanted.serial_number());
    std::set<uint32_t> seen;
    for (const Property& given : wanted.properties()) {
        if (!seen.insert(given.id()).second) {
            *error = "property " + Hex(given.id()) + " is given twice";
            return false;
        }
        if (!ApplyOverride(given, table, error))
            return false;
    }
    for (uint32_t missing : wanted.missing_properties())
        table->erase(missing);
    return true;
}

// The limits themselves are allowed: 16 and 4096 pass, 15 and 4097 do not. The rate has only an
// upper limit, so 0 is accepted.
bool SimCamera::CheckFrameSettings(uint32_t width, uint32_t height, uint32_t rate, std::string* error)
{
    if (width < kMinFrameSide || width > kMaxFrameSide || height < kMinFrameSide || height > kMaxFrameSide) {
        *error = "frame size " + std::to_string(width) + " x " + std::to_string(height)
            + " is outside 16 to 4096 pixels";
        return false;
    }
    if (rate > kMaxRate) {
        *error = "frame rate " + std::to_string(rate) + " is above 120";
        return false;
    }
    return true;
}

// The chain stops at the first failure, so `error` tells of that one alone. A field that is absent
// takes its default, while a width given as 0 is checked as 0 and refused.
bool SimCamera::Check(const Camera& wanted, PropertyTable* table, std::string* error)
{
    return CheckName(wanted.model_name(), "model_name", error)
        && CheckName(wanted.serial_number(), "serial_number", error)
        && (!wanted.has_reported_model_name()
            || CheckReportedName(wanted.reported_model_name(), kMaxNameLength, "reported_model_name", error))
        && (!wanted.has_reported_serial_number()
            || CheckReportedName(
                wanted.reported_serial_number(), kMaxReportedSerialLength, "reported_serial_number", error))
        && CheckFrameSettings(wanted.has_frame_width() ? wanted.frame_width() : kDefaultWidth,
            wanted.has_frame_height() ? wanted.frame_height() : kDefaultHeight,
            wanted.has_frame_rate() ? wanted.frame_rate() : kDefaultRate, error)
        && BuildProperties(wanted, table, error);
}

bool SimCamera::Validate(const Camera& wanted, std::string* error)
{
    PropertyTable table;
    return Check(wanted, &table, error);
}

std::unique_ptr<SimCamera> SimCamera::Create(const Camera& wanted, uint64_t ref, std::string* error)
{
    PropertyTable table;
    if (!Check(wanted, &table, error))
        return nullptr;
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<SimCamera>(new SimCamera(wanted, ref, std::move(table)));
}

// Checks nothing itself and relies on Check having passed `wanted`. The defaults chosen here must
// stay the ones Check uses, or a camera could be built with values that were not checked.
SimCamera::SimCamera(const Camera& wanted, uint64_t cameraRef, PropertyTable table)
    : ref(cameraRef)
    , modelName(wanted.model_name())
    , reportedModelName(wanted.has_reported_model_name() ? wanted.reported_model_name() : wanted.model_name())
    , serialNumber(wanted.serial_number())
    , subType(wanted.has_sub_type() ? wanted.sub_type() : kKpxDeviceSubType_Usb)
    , properties(std::move(table))
    , frameWidth(wanted.has_frame_width() ? wanted.frame_width() : kDefaultWidth)
    , frameHeight(wanted.has_frame_height() ? wanted.frame_height() : kDefaultHeight)
    , pacer(wanted.has_frame_rate() ? wanted.frame_rate() : kDefaultRate)
{}

void SimCamera::SetAnswerMode(Mode newMode, KpxError newBusyCode)
{
    mode = newMode;
    busyCode = newBusyCode;
}

void SimCamera::OpenSession(int64_t nowUs)
{
    // A host that opens the session again (a camera re-bound after it was
    // busy or failed) starts afresh, so its next start of live view is a
    // change it hears of.
    if (sessionOpen)
        CloseSession();
    sessionOpen = true;
    // The output bits may already be set when a session opens, for example by the scenario's
    // properties; live view then starts here without a write from the host.
    UpdateLiveView(nowUs);
}

// StoreInt passes over properties the camera lacks and ignores the read-only flag, which lets it
// close the lens. The answer mode, the hold on downloads and queued frame faults are left as they
// are.
void SimCamera::CloseSession()
{
    sessionOpen = false;
    // The next session starts live view afresh, so its write of the output
    // bits is a change the host hears of.
    Changes ignored;
    StoreInt(kKpxPropID_EvfOutputDevice, 0, &ignored);
    StoreInt(kKpxPropID_LensBarrel, 0, &ignored);
    StoreInt(kKpxPropID_Record, 0, &ignored);
    pacer.Stop();
}

void SimCamera::FillDeviceInfo(KpxDeviceInfo* info) const
{
    std::memset(info, 0, sizeof *info);
    const std::string connection = subType == kKpxDeviceSubType_Usb ? "USB" : "Wi-Fi";
    // string::copy adds no NUL. The memset above and the limit of size - 1 together keep both
    // texts terminated.
    connection.copy(info->connection, sizeof info->connection - 1);
    reportedModelName.copy(info->deviceDescription, sizeof info->deviceDescription - 1);
    info->deviceSubType = subType;
}

KpxError SimCamera::GetPropertySize(KpxPropertyID id, KpxDataType* type, uint32_t* size) const
{
    // The property is looked up before the pointers are checked, here and in the other two reads,
    // so an unknown id answers KPX_ERR_NOT_SUPPORTED even with null pointers.
    const auto found = properties.find(id);
    if (found == properties.end())
        return KPX_ERR_NOT_SUPPORTED;
    if (type == nullptr || size == nullptr)
        return KPX_ERR_INVALID_POINTER;
    *type = found->second.type;
    *size = static_cast<uint32_t>(found->second.bytes.size());
    return KPX_ERR_OK;
}

KpxError SimCamera::GetPropertyData(KpxPropertyID id, uint32_t size, void* data) const
{
    const auto found = properties.find(id);
    if (found == properties.end())
        return KPX_ERR_NOT_SUPPORTED;
    if (data == nullptr)
        return KPX_ERR_INVALID_POINTER;
    const std::vector<uint8_t>& bytes = found->second.bytes;
    // A larger buffer is fine: reading a 4-byte property into 16 bytes fills the first 4 and
    // leaves the other 12 untouched.
    if (size < bytes.size())
        return KPX_ERR_INVALID_LENGTH;
    std::memcpy(data, bytes.data(), bytes.size());
    return KPX_ERR_OK;
}

KpxError SimCamera::GetPropertyDesc(KpxPropertyID id, KpxPropertyDesc* desc) const
{
    const auto found = properties.find(id);
    if (found == properties.end())
        return KPX_ERR_NOT_SUPPORTED;
    if (desc == nullptr)
        return KPX_ERR_INVALID_POINTER;
    std::memset(desc, 0, sizeof *desc);
    const std::vector<int32_t>& allowed = found->second.allowed;
    desc->access = found->second.readOnly ? 0 : 1;
    desc->count = static_cast<int32_t>(allowed.size());
    // Nothing here checks the room in `values`. ApplyOverride refuses longer lists, and the
    // default table has to keep to 128 as well.
    std::copy(allowed.begin(), allowed.end(), desc->values);
    return KPX_ERR_OK;
}

// Every check comes before the store, so a refused write changes neither the table nor `changed`.
KpxError SimCamera::SetPropertyData(
    KpxPropertyID id, uint32_t size, const void* data, int64_t nowUs, Changes* changed)
{
    auto found = properties.find(id);
    if (found == properties.end())
        return KPX_ERR_NOT_SUPPORTED;
    SimProperty& property = found->second;
    if (property.readOnly)
        return KPX_ERR_PROPERTY_READ_ONLY;
    if (data == nullptr)
        return KPX_ERR_INVALID_POINTER;

    std::vector<uint8_t> bytes(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    // The short form is turned into the seven words before the length check, which then sees 28
    // bytes instead of 4.
    if (id == kKpxPropID_UTCTime && size == 4) {
        uint32_t seconds;
        std::memcpy(&seconds, data, 4);
        bytes = ClockWords(seconds);
    }
    // Text may change its length, up to 256 bytes with the closing NUL, which the host must send.
    // Any other type must match the stored size exactly.
    if (property.type == kKpxDataType_String) {
        if (bytes.empty() || bytes.size() > kMaxTextBytes || bytes.back() != 0)
            return KPX_ERR_INVALID_LENGTH;
    } else if (bytes.size() != property.bytes.size()) {
        return KPX_ERR_INVALID_LENGTH;
    }
    if (property.IsInteger()) {
        // The new bytes are read as a number through a copy, so a value that is not allowed never
        // reaches the table.
        SimProperty written = property;
        written.bytes = bytes;
        if (!property.Allows(id, written.IntValue()))
            return KPX_ERR_INVALID_PARAMETER;
    }
    // Writing the value already stored succeeds but reports no change.
    if (bytes != property.bytes) {
        property.bytes = std::move(bytes);
        changed->push_back(id);
    }
    UpdateLiveView(nowUs);
    return KPX_ERR_OK;
}

KpxError SimCamera::SendCommand(KpxCameraCommand command, int32_t parameter, int64_t nowUs, Changes* changed)
{
    switch (command) {
    // These two are accepted whatever the parameter and change nothing in the camera.
    case kKpxCameraCommand_ExtendShutdownTimer:
    case kKpxCameraCommand_PushToFocus:
        return KPX_ERR_OK;
    case kKpxCameraCommand_RemoteShooting:
        // A camera without a lens barrel does not know this command. With one, a session open and
        // output 0x02 set, parameter 1 moves the barrel from 0 to 1, reports the id and starts
        // live view; parameter 0 undoes both.
        if (!HasProperty(kKpxPropID_LensBarrel))
            return KPX_ERR_NOT_SUPPORTED;
        StoreInt(kKpxPropID_LensBarrel, parameter != 0 ? 1 : 0, changed);
        UpdateLiveView(nowUs);
        return KPX_ERR_OK;
    default:
        return KPX_ERR_NOT_SUPPORTED;
    }
}

// Unlike a host write, this passes over the read-only flag and the allowed values, so it can set
// what the host may not. Only integer properties can be changed this way.
bool SimCamera::ChangeProperty(
    KpxPropertyID id, int64_t value, int64_t nowUs, Changes* changed, std::string* error)
{
    const auto found = properties.find(id);
    if (found == properties.end()) {
        *error = "camera " + serialNumber + " has no property " + Hex(id);
        return false;
    }
    if (!found->second.IsInteger() || !found->second.FitsType(value)) {
        *error = "property " + Hex(id) + " cannot hold the value " + std::to_string(value);
        return false;
    }
    StoreInt(id, value, changed);
    UpdateLiveView(nowUs);
    return true;
}

void SimCamera::AddFrameFaults(FrameFaultKind kind, uint32_t count)
{
    // Faults queue behind those already waiting: two of one kind and then one of another mark
    // three downloads in that order. A count of 0 adds nothing.
    frameFaults.insert(frameFaults.end(), count, kind);
}

// Each call uses up one queued fault, so it must be made once for each frame downloaded.
FrameFaultKind SimCamera::TakeFrameFault()
{
    if (frameFaults.empty())
        return FRAME_FAULT_NONE;
    const FrameFaultKind kind = frameFaults.front();
    frameFaults.pop_front();
    return kind;
}

bool SimCamera::SetFrames(const FrameSettings& settings, int64_t nowUs, std::string* error)
{
    // A setting not given keeps its present value: a width of 1920 alone turns 1024 x 576 into
    // 1920 x 576. All three are checked together before one is stored.
    const uint32_t width = settings.has_width() ? settings.width() : frameWidth;
    const uint32_t height = settings.has_height() ? settings.height() : frameHeight;
    const uint32_t rate = settings.has_rate() ? settings.rate() : pacer.Rate();
    if (!CheckFrameSettings(width, height, rate, error))
        return false;
    frameWidth = width;
    frameHeight = height;
    pacer.SetRate(rate, nowUs);
    return true;
}

CameraState SimCamera::State() const
{
    CameraState state;
    state.set_model_name(modelName);
    state.set_serial_number(serialNumber);
    state.set_ref(ref);
    state.set_sub_type(subType);
    state.set_mode(mode);
    state.set_busy_code(busyCode);
    state.set_session_open(sessionOpen);
    state.set_live_view(pacer.Running());
    state.set_frame_width(frameWidth);
    state.set_frame_height(frameHeight);
    state.set_frame_rate(pacer.Rate());
    state.set_frames_delivered(pacer.Taken());
    state.set_downloads_held(downloadsHeld);
    return state;
}

// Expects a value that fits the type, which ChangeProperty checks beforehand. The result tells
// whether the property exists as an integer, not whether it changed; only `changed` tells that.
bool SimCamera::StoreInt(KpxPropertyID id, int64_t value, Changes* changed)
{
    auto found = properties.find(id);
    if (found == properties.end() || !found->second.IsInteger())
        return false;
    if (found->second.IntValue() != value) {
        found->second.SetInt(value);
        changed->push_back(id);
    }
    return true;
}

// A property that is missing or not an integer counts as 0, so a camera without output bits never
// has live view.
int64_t SimCamera::IntValue(KpxPropertyID id) const
{
    const auto found = properties.find(id);
    return found != properties.end() && found->second.IsInteger() ? found->second.IntValue() : 0;
}

// Must run after each change to the session, the output bits or the lens, as the pacer follows
// them only through here and CloseSession. A camera without a lens property counts as open: output
// 0x02 in an open session is enough for it, while one with its barrel at 0 stays off.
void SimCamera::UpdateLiveView(int64_t nowUs)
{
    const bool outputOn = (IntValue(kKpxPropID_EvfOutputDevice) & kEvfOutputBits) != 0;
    const bool lensOpen = !HasProperty(kKpxPropID_LensBarrel) || IntValue(kKpxPropID_LensBarrel) == 1;
    const bool on = sessionOpen && outputOn && lensOpen;
    // The pacer is touched only when the answer changes, so writing another property during live
    // view does not restart it.
    if (on && !pacer.Running())
        pacer.Start(nowUs);
    else if (!on && pacer.Running())
        pacer.Stop();
}

} // namespace kpxsim
