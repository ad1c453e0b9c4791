// An input stream as its scenes and its manager see it: the frames it keeps,
// their size, what a stop or a restart leaves of them, and the announcement
// of its first frame.
#include "scene/InputStream.h"
#include "core/GlobalSettings.h"
#include "core/IEventPoster.h"
#include "core/SaveFolders.h"
#include "platform/PortTransport.h"
#include "scene/InputStreamEvent.h"
#include "scene/InputStreamManager.h"
#include "scene/RawFrameMessage.h"
#include "tests/support/FileContents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <thread>

namespace {

// A raw RGBA frame of one colour with tight rows.
std::unique_ptr<Frame> Filled(int32_t width, int32_t height, uint8_t value)
{
    auto frame = std::make_unique<Frame>();
    frame->Allocate(width * height * 4);
    std::fill_n(frame->GetData(), frame->GetLength(), value);
    frame->SetWidth(width);
    frame->SetHeight(height);
    frame->SetBytesPerPixel(4);
    frame->SetStride(width * 4);
    frame->UpdateFormat();
    return frame;
}

// The newest frame's geometry and bytes, copied while it is borrowed.
struct Newest {
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;
    std::vector<uint8_t> pixels;
};

std::optional<Newest> NewestFrame(InputStream& stream)
{
    int32_t lastIndex = 0;
    const FrameLoan frame = stream.AcquireFrame(&lastIndex, false);
    if (!frame)
        return std::nullopt;
    return Newest{frame->GetWidth(), frame->GetHeight(), frame->GetStride(),
        {frame->GetData(), frame->GetData() + frame->GetLength()}};
}

bool Exists(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

// Stream 0 of `manager`, with `first` as its first frame, outside headless
// mode so that it can be saved; null when it could not be made.
InputStream* SavableStream(InputStreamManager& manager, InputStreamType type, std::unique_ptr<Frame> first)
{
    GlobalSettings::SetHeadlessMode(false);
    if (!manager.CreateInputStream(0, false, type, std::move(first)))
        return nullptr;
    return manager.GetInputStream(0);
}

// Keeps the events posted to it, as the command manager's event sender would.
struct RecordingPoster final : IEventPoster {
    void PostEvent(std::unique_ptr<Event> event) override { posted.push_back(std::move(event)); }

    // The stream id of each input-stream event, in posting order (-1 for another event).
    std::vector<int32_t> StreamIds() const
    {
        std::vector<int32_t> ids;
        for (const std::unique_ptr<Event>& event : posted) {
            const auto* announced = dynamic_cast<const InputStreamEvent*>(event.get());
            ids.push_back(
                announced != nullptr && announced->GetEventType() == InputStreamEvent::kFrameAvailable
                    ? announced->GetInputStreamId()
                    : -1);
        }
        return ids;
    }

    std::vector<std::unique_ptr<Event>> posted;
};

} // namespace

TEST(InputStream, BoxesAFrameOfAnotherAspectIntoTheStreamsAspect)
{
    struct Case {
        const char* name;
        int32_t streamWidth, streamHeight;
        int32_t width, height;
        int32_t boxedWidth, boxedHeight; // 0: dropped
        int32_t column, row;
    };
    const Case cases[] = {
        {"pillarbox, 16:9 stream and a square", 1920, 1080, 1000, 1000, 1777, 1000, 388, 0},
        {"letterbox, square stream and 16:9", 100, 100, 192, 108, 192, 192, 0, 42},
        {"same size", 8, 4, 8, 4, 8, 4, 0, 0},
        {"same aspect takes the new size", 8, 4, 2, 1, 2, 1, 0, 0},
        {"pillarbox up to the side bound", 16384, 2, 2, 2, 16384, 2, 8191, 0},
        {"pillarbox beyond the side bound", 16384, 1, 2, 2, 0, 0, 0, 0},
        // 48 KiB from a peer that a square stream would box into a gigabyte.
        {"letterbox of a thin row beyond the pixel bound", 1, 1, 16384, 1, 0, 0, 0, 0},
        {"letterbox one column beyond the pixel bound", 1, 1, 4097, 1, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        InputStream stream;
        stream.OnFrame(Filled(c.streamWidth, c.streamHeight, 1));
        stream.OnFrame(Filled(c.width, c.height, 0xff));
        const auto newest = NewestFrame(stream);
        ASSERT_TRUE(newest) << c.name;
        if (c.boxedWidth == 0) {
            // Dropped: the stream keeps its size and its previous frame.
            EXPECT_EQ(newest->width, c.streamWidth) << c.name;
            EXPECT_EQ(newest->pixels[0], 1) << c.name;
            EXPECT_EQ(stream.GetFormat().width, c.streamWidth) << c.name;
            continue;
        }
        ASSERT_EQ(newest->width, c.boxedWidth) << c.name;
        ASSERT_EQ(newest->height, c.boxedHeight) << c.name;
        EXPECT_EQ(newest->stride, c.boxedWidth * 4) << c.name;
        EXPECT_EQ(stream.GetFormat(), (KETA::ImageFormat{c.boxedWidth * 4, 4, c.boxedWidth, c.boxedHeight}))
            << c.name;
        size_t wrong = 0;
        for (int32_t y = 0; y < c.boxedHeight; ++y) {
            for (int32_t x = 0; x < c.boxedWidth; ++x) {
                const bool inside
                    = x >= c.column && x < c.column + c.width && y >= c.row && y < c.row + c.height;
                const uint8_t* pixel
                    = newest->pixels.data() + (static_cast<size_t>(y) * c.boxedWidth + x) * 4;
                const uint8_t want = inside ? 0xff : 0;
                wrong += (pixel[0] != want || pixel[3] != want) ? 1 : 0;
            }
        }
        EXPECT_EQ(wrong, 0u) << c.name;
    }
}

TEST(InputStream, RefusesFramesItCannotHold)
{
    InputStream stream;
    auto rgb = Filled(2, 2, 1);
    rgb->SetBytesPerPixel(3);
    rgb->SetStride(6);
    rgb->UpdateFormat();
    stream.OnFrame(std::move(rgb));
    auto shortRows = Filled(2, 2, 1);
    shortRows->SetHeight(3);
    stream.OnFrame(std::move(shortRows));
    stream.OnFrame(nullptr);
    stream.OnFrame(Filled(4097, 4096, 1)); // one column past the pixel bound
    EXPECT_FALSE(NewestFrame(stream));
    EXPECT_FALSE(stream.HasFrameSize());
    EXPECT_EQ(stream.GetFormat().width, 0);
}

TEST(InputStream, AcquireGivesTheNewestFrameAgainEvenForOnlyNew)
{
    InputStream stream;
    stream.OnFrame(Filled(2, 2, 1));
    int32_t lastIndex = 0;
    const Frame* first = stream.AcquireFrame(&lastIndex, true).Get();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(stream.AcquireFrame(&lastIndex, true).Get(), first);
}

TEST(InputStream, StopKeepsOnlyStillPicturesAndEveryStartEmptiesTheStream)
{
    struct Case {
        const char* name;
        InputStreamType type;
        bool singleFrame;
        bool keptByStop;
    };
    const Case cases[] = {
        {"picture", InputStreamType::Picture, false, false},
        {"single-frame picture", InputStreamType::Picture, true, true},
        {"watermark", InputStreamType::Watermark, false, true},
        {"screen capture", InputStreamType::ScreenCapture, false, false},
    };
    for (const Case& c : cases) {
        InputStream stream;
        stream.SetStreamId(30);
        stream.SetType(c.type);
        stream.SetSingleFrame(c.singleFrame);
        EXPECT_EQ(stream.IsSingleFrame(), c.keptByStop) << c.name;
        stream.Start();
        stream.OnFrame(Filled(2, 2, 1));
        stream.Stop();
        EXPECT_EQ(NewestFrame(stream).has_value(), c.keptByStop) << c.name;
        EXPECT_EQ(stream.HasFrameSize(), c.keptByStop) << c.name;
        stream.Start();
        EXPECT_FALSE(NewestFrame(stream)) << c.name;
        EXPECT_EQ(stream.GetFormat().width, 0) << c.name;
    }
}

// A scene still drawing the picture from before a restart must not cost the
// picture the peer sends right after it.
TEST(InputStream, FirstFrameAfterARestartIsKeptWhileAReaderHoldsTheOldOne)
{
    InputStream stream;
    stream.SetStreamId(29);
    stream.OnFrame(Filled(2, 2, 1));
    int32_t last = 0;
    FrameLoan held = stream.AcquireFrame(&last, false);
    ASSERT_TRUE(held);
    stream.Start();
    EXPECT_FALSE(NewestFrame(stream));
    stream.OnFrame(Filled(2, 2, 9));
    held.Release();
    const auto newest = NewestFrame(stream);
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->pixels[0], 9);
}

// Frames from the port come in the buffers of frames the ring let go, never
// in one it still holds: a frame held by a reader keeps its pixels through
// the nine frames that may follow it, and each newest is what was sent.
TEST(InputStream, PortFramesReuseOnlyBuffersNobodyHolds)
{
    InputStream stream;
    stream.SetStreamId(28);
    stream.Start();
    const auto sendAndShow = [&stream](int value) {
        const std::vector<uint8_t> message = RawFrameMessage::Build(*Filled(64, 64, uint8_t(value)));
        std::optional<std::vector<uint8_t>> reply;
        const auto newest
            = PortTransport::Request(stream.GetPortName(), 0, message.data(), message.size(), &reply)
                == PortStatus::Ok
            ? NewestFrame(stream)
            : std::nullopt;
        return newest && newest->pixels == std::vector<uint8_t>(newest->pixels.size(), uint8_t(value));
    };
    // Past the ring's first ten, every frame comes in a buffer that was another's.
    constexpr int kHeld = 2 * FrameRing::kSlotCount;
    for (int value = 1; value <= kHeld; ++value)
        ASSERT_TRUE(sendAndShow(value)) << value;
    int32_t last = 0;
    const FrameLoan held = stream.AcquireFrame(&last, false);
    ASSERT_TRUE(held);
    for (int value = kHeld + 1; value < kHeld + FrameRing::kSlotCount; ++value)
        EXPECT_TRUE(sendAndShow(value)) << value;
    EXPECT_TRUE(std::all_of(
        held->GetData(), held->GetData() + held->GetLength(), [](uint8_t byte) { return byte == kHeld; }));
}

// The first frame since a stream was made or started is announced, once, to
// what the stream was handed; without anything to announce to it is only kept.
TEST(InputStream, AnnouncesItsFirstFrameToWhatItWasHanded)
{
    RecordingPoster events;
    InputStream stream(&events);
    stream.SetStreamId(5);
    stream.OnFrame(Filled(8, 4, 1));
    stream.OnFrame(Filled(8, 4, 2));
    EXPECT_EQ(events.StreamIds(), std::vector<int32_t>{5});
    stream.Start();
    stream.OnFrame(Filled(8, 4, 3));
    stream.Stop();
    EXPECT_EQ(events.StreamIds(), (std::vector<int32_t>{5, 5}));

    InputStreamManager manager(&events);
    ASSERT_TRUE(manager.CreateInputStream(3, true, InputStreamType::Picture, Filled(2, 2, 1)));
    EXPECT_EQ(events.StreamIds(), (std::vector<int32_t>{5, 5, 3}));

    InputStream alone;
    alone.OnFrame(Filled(8, 4, 4));
    EXPECT_TRUE(NewestFrame(alone).has_value());
}

TEST(InputStreamManager, WritesAndRemovesNoFileWhileHeadless)
{
    const std::string folder = GetInputStreamSaveDirectory();
    const std::string otherFile = InputStreamManager::FilePath(folder, 9);
    std::ofstream(otherFile) << "a stream of an earlier run";
    InputStreamManager manager;
    ASSERT_TRUE(manager.CreateInputStream(0, false, InputStreamType::Picture, Filled(2, 2, 1)));

    GlobalSettings::SetHeadlessMode(true);
    EXPECT_TRUE(manager.SaveInputStreams());
    EXPECT_FALSE(Exists(InputStreamManager::FilePath(folder, 0)));
    EXPECT_TRUE(Exists(otherFile));

    GlobalSettings::SetHeadlessMode(false);
    EXPECT_TRUE(manager.SaveInputStreams());
    EXPECT_TRUE(Exists(InputStreamManager::FilePath(folder, 0)));
    EXPECT_FALSE(Exists(otherFile));
}

// Building the file from the lent frame may run out of memory: the unwind must
// give the frame back, or the stream's ring would skip its slot for good.
// The port thread changes the stream's size with every frame while the command
// thread saves: each save copies the size whole (the ThreadSanitizer tree
// checks that no copy races the change) and writes a file of one frame.
TEST(InputStreamManager, SavesWhileFramesOfChangingAspectArrive)
{
    InputStreamManager manager;
    InputStream* stream = SavableStream(manager, InputStreamType::ScreenCapture, Filled(4, 2, 1));
    ASSERT_NE(stream, nullptr);
    const std::string path = InputStreamManager::FilePath(GetInputStreamSaveDirectory(), 0);
    std::atomic<bool> saving{true};
    std::thread port([&] {
        // The same aspect at two sizes, whose size the stream takes, and
        // another aspect, boxed into the stream's.
        for (int32_t frame = 0; saving || frame < 150; ++frame) {
            const int32_t kind = frame % 3;
            stream->OnFrame(kind == 0 ? Filled(2, 1, 2) : kind == 1 ? Filled(4, 2, 3) : Filled(2, 2, 4));
        }
    });
    for (int save = 0; save < 20; ++save) {
        EXPECT_TRUE(manager.SaveInputStream(stream, path));
        const KETA::ImageFormat format = stream->GetFormat();
        EXPECT_TRUE(format == (KETA::ImageFormat{8, 4, 2, 1}) || format == (KETA::ImageFormat{16, 4, 4, 2}));
        // Header (width, height, bytes per pixel, single frame, record length), record, pixels.
        const std::string file = qvxtest::ReadText(path);
        int32_t header[5] = {};
        std::memcpy(header, file.data(), std::min(sizeof header, file.size()));
        EXPECT_EQ(file.size(),
            20u + static_cast<size_t>(header[4]) + static_cast<size_t>(header[0]) * header[1] * 4);
    }
    saving = false;
    port.join();
}
