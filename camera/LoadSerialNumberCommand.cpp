/*
 * Asks the SDK for the property's type and size, then reads the text into a local buffer and
 * stores it in the camera. When SessionRequired says no, or the property is not a string, it
 * answers OK and the serial number stays as it was.
 */
#include "camera/LoadSerialNumberCommand.h"

#include "camera/Camera.h"
#include "core/Logger.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr const char* kReadError = "LoadSerialNumberCommand: error retrieving device serial number";
// Texts from the SDK are read into a buffer of this size, whatever size it reports.
constexpr uint32_t kMaxTextBytes = 256;

} // namespace

KpxError LoadSerialNumberCommand::Execute()
{
    if (!SessionRequired("LoadSerialNumberCommand"))
        return KPX_ERR_OK;
    KpxDataType type = 0;
    uint32_t size = 0;
    if (const KpxError code = KpxGetPropertySize(camera->GetRef(), kKpxPropID_SerialNumber, 0, &type, &size);
        code != KPX_ERR_OK)
        return Fail(kReadError, code);
    if (type != kKpxDataType_String) {
        Logger::Log(
            "LoadSerialNumberCommand: unexpected type when retrieving device serial number", kLogError);
        return KPX_ERR_OK;
    }
    char text[kMaxTextBytes] = {};
    // A reported size of 0 asks for the whole buffer and a large one is cut to it: 0 gives 256, 20
    // gives 20, 300 gives 256.
    const uint32_t readSize = size > 0 ? std::min(size, kMaxTextBytes) : kMaxTextBytes;
    if (const KpxError code
        = KpxGetPropertyData(camera->GetRef(), kKpxPropID_SerialNumber, 0, readSize, text);
        code != KPX_ERR_OK)
        return Fail(kReadError, code);
    camera->SetSerialNumber(std::string(text, strnlen(text, readSize)));
    return KPX_ERR_OK;
}
