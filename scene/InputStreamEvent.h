// The notice that an input stream received its first frame since it was made
// or started. Made by the stream, owned by the event sender, which sends it
// once to the settings application's input-stream event port.
#pragma once

#include "core/Event.h"

#include <cstdint>
#include <string>

class InputStreamEvent final : public Event {
public:
    static constexpr int32_t kFrameAvailable = 0;

    int32_t GetEventType() const { return eventType; }
    void SetEventType(int32_t type) { eventType = type; }
    int32_t GetInputStreamId() const { return inputStreamId; }
    void SetInputStreamId(int32_t id) { inputStreamId = id; }

    // INPUT_STREAM_EVENT with the stream's id and FRAME_AVAILABLE, one try;
    // an event of any other type sends nothing.
    void Send() override;
    // One stream: a second frame-available notice says what the first said.
    std::string ObjectKey() const override;
    Merge MergeWith(Event& later) const override;

private:
    int32_t eventType = kFrameAvailable;
    int32_t inputStreamId = 0;
};
