// A save of an input stream that runs out of memory while it reads the
// stream's frame: the frame goes back to its ring all the same.
#include "core/GlobalSettings.h"
#include "core/SaveFolders.h"
#include "scene/InputStreamManager.h"
#include "tests/scene/FailingAllocations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

namespace {

constexpr int32_t kSide = 64;

std::unique_ptr<Frame> Grey(uint8_t value)
{
    std::unique_ptr<Frame> frame = Frame::Raw({kSide * 4, 4, kSide, kSide});
    std::fill_n(frame->GetData(), frame->GetLength(), value);
    return frame;
}

} // namespace

TEST(InputStreamManager, ASaveThatThrowsGivesItsFrameBack)
{
    GlobalSettings::SetHeadlessMode(false);
    InputStreamManager manager;
    ASSERT_TRUE(manager.CreateInputStream(0, false, InputStreamType::Picture, Grey(1)));
    InputStream* stream = manager.GetInputStream(0);
    {
        // The file's contents hold the frame's bytes: building them fails.
        const FailingAllocations outOfMemory(kSide * kSide * 4);
        EXPECT_THROW(
            manager.SaveInputStream(stream, InputStreamManager::FilePath(GetInputStreamSaveDirectory(), 0)),
            std::bad_alloc);
    }
    // The tenth frame goes to the slot the save read: it is kept only if that was given back.
    for (uint8_t value = 2; value <= 11; ++value)
        stream->OnFrame(Grey(value));
    int32_t lastIndex = 0;
    const FrameLoan newest = stream->AcquireFrame(&lastIndex, false);
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->GetData()[0], 11);
}
