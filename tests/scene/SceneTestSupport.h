// What the scene tests share: a scene of a given size made the way the scene
// manager makes one, fast or fake timing, the texts logged, and reading the
// scene's frame channel as a plug-in does.
#pragma once

#include "core/GlobalSettings.h"
#include "core/Logger.h"
#include "scene/Scene.h"
#include "tests/support/FileContents.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestFrameSource.h"
#include "tools/FrameChannelReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace qvxtest {

// Real time, but no sleep longer than 2 ms: compose threads run many passes
// quickly and a test never waits for a pacing period.
inline SceneTiming FastTiming()
{
    SceneTiming timing = SceneTiming::Real();
    timing.sleepMs
        = [](int32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 2))); };
    timing.sleepUntil
        = [](SceneTiming::Clock::time_point) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    return timing;
}

inline std::unique_ptr<Scene> MakeScene(int32_t id, int32_t width, int32_t height,
    SceneTiming timing = FastTiming(), Scene::Compiler compiler = {})
{
    auto scene = std::make_unique<Scene>(std::move(timing), std::move(compiler));
    scene->SetSceneId(id);
    scene->SetWidth(width);
    scene->SetHeight(height);
    EXPECT_TRUE(scene->InitOutput());
    return scene;
}

class SceneTestBase : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("QVX_SYSTEM_ROOT", QVX_TEST_SYSTEM_ROOT, 1);
        GlobalSettings::SetLogLevel(4, false);
        GlobalSettings::SetHeadlessMode(false);
    }

    // The texts logged since the last call.
    std::vector<std::string> NewLogTexts()
    {
        Logger::Flush();
        std::vector<std::string> texts;
        const auto lines = ReadLines(DataHome() + "/QVXService/log.txt");
        for (size_t i = seenLines; i < lines.size(); ++i) {
            if (const auto parsed = ParseLogLine(lines[i]))
                texts.push_back(parsed->text);
        }
        seenLines = lines.size();
        return texts;
    }

    static size_t CountOf(const std::vector<std::string>& texts, const std::string& text)
    {
        return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
    }

    size_t seenLines = 0;
};

// What the newest frame of scene `id`'s channel holds.
inline std::vector<uint8_t> Newest(int32_t id)
{
    FrameChannelReader reader;
    std::vector<uint8_t> pixels;
    EXPECT_TRUE(reader.Open(id));
    EXPECT_TRUE(reader.Read(&pixels, false));
    return pixels;
}

// A plug-in's view of one scene's channel.
class ChannelView {
public:
    explicit ChannelView(int32_t sceneId) { EXPECT_TRUE(reader.Open(sceneId)); }

    // A frame composed wholly after this call: the composition running when it
    // was made may still be written, so the one after it is taken. `feed` runs
    // at every poll (a source that must deliver for the scene to write).
    std::vector<uint8_t> NextFrame(const std::function<void()>& feed = {})
    {
        std::vector<uint8_t> pixels;
        const int32_t start = reader.Read(&pixels, false) ? reader.LastIndex() : -1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            if (feed)
                feed();
            if (reader.Read(&pixels, true) && reader.LastIndex() >= start + 2)
                return pixels;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << "no new frame in the channel";
        return {};
    }

    int32_t Width() const { return reader.Width(); }

private:
    FrameChannelReader reader;
};

inline FrameCrop Crop(int32_t x0, int32_t y0, int32_t width, int32_t height)
{
    FrameCrop crop;
    crop.SetX0(x0);
    crop.SetY0(y0);
    crop.SetWidth(width);
    crop.SetHeight(height);
    return crop;
}

// A modifier that places its source: slot z, target corners, source rectangle.
inline FrameModifier Placed(int32_t z, double x0, double y0, double x1, double y1, FrameCrop crop)
{
    FrameModifier modifier;
    modifier.SetZorder(z);
    FrameLayout layout;
    layout.SetX0(x0);
    layout.SetY0(y0);
    layout.SetX1(x1);
    layout.SetY1(y1);
    modifier.SetLayout(layout);
    modifier.SetCrop(crop);
    return modifier;
}

inline FrameModifier At(int32_t z)
{
    FrameModifier modifier;
    modifier.SetZorder(z);
    return modifier;
}

inline Rgba PixelAt(const std::vector<uint8_t>& frame, int32_t width, int32_t x, int32_t y)
{
    const size_t at = (static_cast<size_t>(y) * width + x) * 4;
    if (at + 4 > frame.size())
        return {};
    return {frame[at], frame[at + 1], frame[at + 2], frame[at + 3]};
}

// The frame drawn as one character per pixel: `legend` maps colours to
// letters, '.' transparent black, '?' anything else. Rows joined by '/'.
inline std::string Picture(const std::vector<uint8_t>& frame, int32_t width, int32_t height,
    const std::vector<std::pair<Rgba, char>>& legend, int32_t step = 1)
{
    std::string text;
    for (int32_t y = 0; y < height; y += step) {
        if (y > 0)
            text += '/';
        for (int32_t x = 0; x < width; x += step) {
            const Rgba pixel = PixelAt(frame, width, x, y);
            char c = pixel == Rgba{0, 0, 0, 0} ? '.' : '?';
            for (const auto& [colour, letter] : legend) {
                if (pixel == colour)
                    c = letter;
            }
            text += c;
        }
    }
    return text;
}

} // namespace qvxtest
