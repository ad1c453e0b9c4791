/*
 * Reads the host's clock, splits it into UTC fields and writes them to the camera as one property
 * record.
 */
#include "camera/SyncTimeCommand.h"

#include "camera/Camera.h"
#include "core/Logger.h"

#include <ctime>

KpxError SyncTimeCommand::Execute()
{
    if (!SessionRequired("SyncTimeCommand"))
        return KPX_ERR_OK;
    const time_t now = std::time(nullptr);
    tm utc{};
    // A tm counts years from 1900 and months from 0, so March 2025 arrives as 125 and 2 and is
    // sent as 2025 and 3.
    gmtime_r(&now, &utc);
    // The camera's clock record: seven words in this order.
    const uint32_t words[7]
        = {static_cast<uint32_t>(utc.tm_year + 1900), static_cast<uint32_t>(utc.tm_mon + 1),
            static_cast<uint32_t>(utc.tm_mday), static_cast<uint32_t>(utc.tm_hour),
            static_cast<uint32_t>(utc.tm_min), static_cast<uint32_t>(utc.tm_sec), 0};
    if (const KpxError code
        = KpxSetPropertyData(camera->GetRef(), kKpxPropID_UTCTime, 0, sizeof words, words);
        code != KPX_ERR_OK)
        return Fail("SyncTimeCommand: error", code);
    Logger::Log("SyncTimeCommand: camera time synced", kLogInfo);
    return KPX_ERR_OK;
}
