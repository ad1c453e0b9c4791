// A stand-in for the layer above the cameras: it keeps what is posted to it
// (for the test to send or look at), records every reaction it is asked for
// and answers as the test sets it. Safe on the cameras' and the SDK's threads.
#pragma once

#include "camera/CameraEvent.h"
#include "camera/ICameraEvents.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qvxtest {

class RecordingCameraEvents final : public ICameraEvents {
public:
    // One reaction asked for: its name, the camera it names and the event's generation.
    struct Call {
        std::string reaction;
        std::string modelName;
        std::string serialNumber;
        uint64_t generation = 0;
        bool operator==(const Call&) const = default;
    };

    // The answers; set them before the events they answer are sent.
    uint64_t generation = 7;
    bool generationCurrent = true;
    bool answer = true;
    bool statsCounted = true;

    void PostEvent(std::unique_ptr<Event> event) override
    {
        std::scoped_lock lock(mutex);
        posted.push_back(std::move(event));
    }
    uint64_t CurrentEventGeneration() override { return generation; }
    bool IsEventGenerationCurrent(uint64_t made) override { return generationCurrent && made == generation; }
    bool HandleCameraConnected(uint64_t made) override
    {
        return Record({"HandleCameraConnected", "", "", made});
    }
    bool HandleCameraDisconnected(const std::string& model, const std::string& serial, uint64_t made) override
    {
        return Record({"HandleCameraDisconnected", model, serial, made});
    }
    void HandleWifiCameraConnected(uint64_t made) override
    {
        Record({"HandleWifiCameraConnected", "", "", made});
    }
    void HandleWifiCameraDisconnected(uint64_t made) override
    {
        Record({"HandleWifiCameraDisconnected", "", "", made});
    }
    bool AddCameraToDefaultScene(
        const std::string& model, const std::string& serial, bool, uint64_t made) override
    {
        return Record({"AddCameraToDefaultScene", model, serial, made});
    }
    bool AddCameraStats(const CameraEvent& event) override
    {
        Record({"AddCameraStats", event.GetModelName(), event.GetSerialNumber(), event.GetGeneration()});
        return statsCounted;
    }
    void DestroyWifiCameraProxy() override { Record({"DestroyWifiCameraProxy", "", "", 0}); }

    // The camera events posted so far, taken out in posting order.
    std::vector<std::unique_ptr<CameraEvent>> TakePosted()
    {
        std::scoped_lock lock(mutex);
        std::vector<std::unique_ptr<CameraEvent>> events;
        for (std::unique_ptr<Event>& event : posted) {
            if (auto* camera = dynamic_cast<CameraEvent*>(event.get())) {
                (void)event.release();
                events.emplace_back(camera);
            }
        }
        posted.clear();
        return events;
    }
    std::vector<Call> Calls()
    {
        std::scoped_lock lock(mutex);
        return calls;
    }
    void ClearCalls()
    {
        std::scoped_lock lock(mutex);
        calls.clear();
    }

private:
    bool Record(Call call)
    {
        std::scoped_lock lock(mutex);
        calls.push_back(std::move(call));
        return answer;
    }

    std::mutex mutex;
    std::vector<std::unique_ptr<Event>> posted;
    std::vector<Call> calls;
};

} // namespace qvxtest
