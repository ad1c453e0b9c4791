// The statistics file as any file may hold it: it is loaded, saved and loaded
// again. What loads has no negative figure and at most five of each record,
// and saves into a file that loads to the same statistics; a file that does
// not load leaves every figure 0.
#include "command/DataCollector.h"
#include "core/SaveFolders.h"
#include "fuzz/FuzzEnvironment.h"
#include "protobuf/MessageBytes.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

qvxapi::APIResponse Read(DataCollector& collector)
{
    qvxapi::APIResponse stats;
    collector.GetStats(&stats);
    const qvxapi::APIAnalytics& a = stats.analytics();
    for (const int32_t figure : {a.last_stream_duration(), a.total_stream_duration(), a.avg_stream_duration(),
             a.total_status_duration(), a.total_wireless_stream_duration(), a.avg_wireless_stream_duration(),
             a.max_num_simultaneous_channels(), a.avg_num_simultaneous_channels(), a.total_streams(),
             a.total_wifi_streams()})
        qvxfuzz::Check(figure >= 0);
    qvxfuzz::Check(static_cast<size_t>(a.status_screen_history_size()) <= DataCollector::kMaxRecords);
    qvxfuzz::Check(static_cast<size_t>(stats.cameras_size()) <= DataCollector::kMaxRecords);
    qvxfuzz::Check(static_cast<size_t>(stats.stream_requests_size()) <= DataCollector::kMaxRecords);
    for (const qvxapi::APICamera& camera : stats.cameras())
        qvxfuzz::Check(camera.frame_width() >= 0 && camera.frame_height() >= 0);
    for (const qvxapi::APIStreamRequest& host : stats.stream_requests())
        qvxfuzz::Check(host.total_stream_duration() >= 0 && host.total_status_duration() >= 0);
    return stats;
}

std::string Bytes(const qvxapi::APIResponse& stats)
{
    const std::vector<uint8_t> bytes = SerializeMessage(stats);
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qvxfuzz::Environment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = GetStatsSaveDirectory() + "/stats";
    const std::string original(reinterpret_cast<const char*>(data), size);
    qvxfuzz::WriteFile(path, original);
    DataCollector first;
    const std::string before = Bytes(Read(first));
    qvxapi::APIResponse record;
    if (!ParseMessage(record, original.data(), original.size())) {
        // Nothing of a file that does not parse is taken.
        std::remove(path.c_str());
        DataCollector none;
        qvxfuzz::Check(before == Bytes(Read(none)));
        return 0;
    }
    qvxfuzz::Check(first.Save());
    DataCollector second;
    qvxfuzz::Check(Bytes(Read(second)) == before);
    return 0;
}
