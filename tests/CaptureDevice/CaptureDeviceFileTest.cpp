// The saved devices file "Device/devices": what a save writes, what a load
// makes of it, and the files it refuses or reads only in part.
#include "CaptureDevice/CaptureDeviceManager.h"
#include "core/AtomicFile.h"
#include "core/SaveFolders.h"
#include "platform/capturesim/SimFramePattern.h"
#include "protobuf/MessageBytes.h"
#include "tests/CaptureDevice/CaptureDeviceTestSupport.h"
#include "tests/support/FileSizeLimit.h"

#include <algorithm>
#include <filesystem>

using capturesim::SimCaptureControl;
using capturetest::CaptureDeviceTest;
using capturetest::ManualClock;
using capturetest::Newest;
using capturetest::PlugStepped;
using capturetest::Pushes;
using capturetest::WaitUntil;
using qvxapi::APICamera;
using qvxapi::APICommand;

namespace {

std::string DevicesPath()
{
    return GetDeviceSaveDirectory() + "/devices";
}

// A failed write fails the test but returns only from this helper; the test's next steps still
// run.
void WriteBytes(const std::string& bytes)
{
    ASSERT_TRUE(WriteFileAtomically(DevicesPath(), bytes.data(), bytes.size()));
}

// One text is both model name and serial number, so a test can find the device under the same name
// either way. The flags stay unset.
APICamera Record(const std::string& id, int32_t width, int32_t height)
{
    APICamera record;
    record.set_model_name(id);
    record.set_serial_number(id);
    record.set_frame_width(width);
    record.set_frame_height(height);
    return record;
}

std::string FileOf(const std::vector<APICamera>& records)
{
    APICommand saved;
    // Set although its value is 0, so that the field is present, as the first test expects of a
    // saved file.
    saved.set_command_type(APICommand::COMMAND_TYPE_UNSPECIFIED);
    for (const APICamera& record : records)
        *saved.add_cameras() = record;
    const auto bytes = SerializeMessage(saved);
    return {bytes.begin(), bytes.end()};
}

bool Contains(const std::vector<std::string>& texts, const std::string& text)
{
    // Compares whole texts, so a log line with anything added does not count.
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

} // namespace

using CaptureDeviceFileTest = CaptureDeviceTest;

// Saves a device with a size next to one without, reads the file itself, then loads it into a
// second manager. The first manager is gone by then, so the file alone carries the state over.
TEST_F(CaptureDeviceFileTest, SavedDevicesComeBackWithTheirSizeAndFlags)
{
    ManualClock clock;
    const std::string id = PlugStepped("Cam", 64, 48);
    {
        CaptureDeviceManager manager;
        // This record gives the manager a device without a size; it comes first in the saved file,
        // ahead of the opened one.
        WriteBytes(FileOf({Record("Sizeless", 0, 0)}));
        ASSERT_TRUE(manager.LoadDevices());
        ASSERT_TRUE(manager.OpenDevice("Cam"));
        manager.WithDevice("Cam", [](ICaptureDevice& device) {
            device.SetGazeCorrectionEnabled(true);
            device.StartStreaming();
        });
        ASSERT_TRUE(SimCaptureControl::StepFrames(id, 1));
        // The device has no size until a frame has come through, and a save before that would
        // write it without one.
        ASSERT_TRUE(WaitUntil([&] {
            bool framed = false;
            manager.WithDevice("Cam", [&](ICaptureDevice& device) { framed = device.GetFormat().width > 0; });
            return framed;
        }));
        // Drops the lines logged so far, so that the check below sees only those of the save.
        NewLogTexts();
        ASSERT_TRUE(manager.SaveDevices());
        EXPECT_TRUE(Contains(NewLogTexts(),
            "CaptureDeviceManager::AddDeviceToSave: cannot save device Sizeless as frame size not "
            "available"));
    }

    const std::string bytes = qvxtest::ReadText(DevicesPath());
    ASSERT_GE(bytes.size(), 2u);
    // Field 1 as a varint, then the value 0. The length is given because a plain C string would
    // end at the zero byte.
    EXPECT_EQ(bytes.substr(0, 2), std::string("\x08\x00", 2));
    APICommand saved;
    ASSERT_TRUE(ParseMessage(saved, bytes.data(), bytes.size()));
    ASSERT_EQ(saved.cameras_size(), 2);
    EXPECT_EQ(saved.cameras(0).model_name(), "Sizeless");
    // The size of 0 is written out rather than left away, and the device keeps its record despite
    // the line logged above.
    EXPECT_TRUE(saved.cameras(0).has_frame_width());
    EXPECT_EQ(saved.cameras(0).frame_width(), 0);
    const APICamera& cam = saved.cameras(1);
    EXPECT_EQ(cam.serial_number(), "Cam");
    EXPECT_EQ(cam.frame_width(), 64);
    EXPECT_EQ(cam.frame_height(), 48);
    EXPECT_TRUE(cam.enable_gaze_correction());
    // Blur was never switched on here; only the presence of the field is checked, not its value.
    EXPECT_TRUE(cam.has_enable_background_blur());

    // Loaded, the saved size holds and shows black; the device's padded rows
    // are then fitted into it, not pushed with the wrong stride.
    CaptureDeviceManager manager;
    ASSERT_TRUE(manager.LoadDevices());
    ICaptureDevice* device = nullptr;
    // The pointer is used outside WithDevice from here on, which holds because the manager
    // outlives it and no device is removed.
    manager.WithDevice("Cam", [&](ICaptureDevice& held) { device = &held; });
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->GetStatus(), CaptureDeviceStatus::Closed);
    EXPECT_TRUE(device->IsGazeCorrectionEnabled());
    // Rows of 64 * 4 = 256 bytes, without the padding that the device's own rows have.
    const KETA::ImageFormat saved64x48{64 * 4, 4, 64, 48};
    EXPECT_EQ(device->GetFormat(), saved64x48);
    ASSERT_TRUE(Newest(*device));
    EXPECT_EQ(Newest(*device)->Rgba(10, 10), 0x000000FFu);

    manager.WithDevice("Cam", [](ICaptureDevice& held) {
        held.OpenSession("Cam");
        held.StartStreaming();
    });
    clock.Advance(100'000);
    ASSERT_TRUE(SimCaptureControl::StepFrames(id, 1));
    // The black picture is the first push, so the stepped frame makes the count 2.
    ASSERT_TRUE(WaitUntil([&] { return Pushes(*device) == 2; }));
    const auto fitted = Newest(*device);
    EXPECT_EQ(fitted->format, saved64x48);
    // The last pixel of the 64 x 48 picture, where a wrong stride would have shifted the content
    // furthest. The colour moves up 8 bits to make room for the full alpha, FF.
    EXPECT_EQ(fitted->Rgba(63, 47), capturesim::SimFramePattern::kPatchColour << 8 | 0xFF);
}

// Each row puts its own file in place and loads it with a new manager. A file that is refused
// leaves no device, while a bad size costs only the size and a bad record only that record.
TEST_F(CaptureDeviceFileTest, FilesThatCannotBeTrustedAreRefusedOrReadInPart)
{
    std::vector<APICamera> many;
    // One more than the 64 that a load takes.
    for (int i = 0; i < 65; ++i)
        many.push_back(Record("Cam" + std::to_string(i), 640, 480));
    APICamera longSerial = Record("Long", 640, 480);
    // 2 << 20 is 2097152 bytes, past 1 MiB but well below the 16 MiB bound.
    longSerial.set_serial_number(std::string(2 << 20, 's'));
    // A missing file counts as loaded with no devices, but a folder in its place fails, though
    // both log the same line. In the Huge row neither side reaches the 20000 of the Big row; it is
    // refused for its 268435456 pixels.
    const struct {
        const char* what;
        std::string bytes; // none: no file; "/": a folder in its place
        bool loads;
        size_t devices;
        int32_t width; // of the first device loaded
        const char* logged;
    } cases[] = {
        {"no file", "", true, 0, 0, "CaptureDeviceManager::LoadDevices: unable to read file"},
        {"a folder in its place", "/", false, 0, 0, "CaptureDeviceManager::LoadDevices: unable to read file"},
        {"not a message", "\xff\xff\xff", false, 0, 0,
            "CaptureDeviceManager::LoadDevices: corrupt file detected"},
        {"larger than 16 MiB", std::string(CaptureDeviceManager::kMaxFileBytes + 1, '\0'), false, 0, 0,
            "CaptureDeviceManager::LoadDevices: corrupt file detected"},
        // As large as the other saved files may be: once refused past 1 MiB.
        {"2 MiB, of a long serial number", FileOf({longSerial}), true, 1, 640, nullptr},
        {"size 0", FileOf({Record("Cam", 0, 0)}), true, 1, 0, nullptr},
        {"size beyond the side bound", FileOf({Record("Big", 20000, 100)}), true, 1, 0,
            "CaptureDeviceManager::LoadDevices: ignoring the frame size of device Big"},
        {"more pixels than a frame holds", FileOf({Record("Huge", 16384, 16384)}), true, 1, 0,
            "CaptureDeviceManager::LoadDevices: ignoring the frame size of device Huge"},
        {"negative size", FileOf({Record("Odd", -5, 10)}), true, 1, 0,
            "CaptureDeviceManager::LoadDevices: ignoring the frame size of device Odd"},
        {"a record without a name", FileOf({Record("", 640, 480), Record("Cam", 320, 240)}), true, 1, 320,
            "CaptureDeviceManager::LoadDevices: skipping a device without a name"},
        {"more records than a file holds", FileOf(many), true, 64, 640,
            "CaptureDeviceManager::LoadDevices: only the first 64 devices loaded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the last row's file or folder alike, and does not mind when there is none.
        std::filesystem::remove_all(DevicesPath());
        if (c.bytes == "/")
            std::filesystem::create_directory(DevicesPath());
        else if (!c.bytes.empty())
            WriteBytes(c.bytes);
        CaptureDeviceManager manager;
        NewLogTexts();
        EXPECT_EQ(manager.LoadDevices(), c.loads);
        const auto texts = NewLogTexts();
        if (c.logged != nullptr) {
            EXPECT_TRUE(Contains(texts, c.logged));
        }
        EXPECT_EQ(manager.GetDeviceCount(), c.devices);
        // Stays -1 until a device is seen, so the first one decides. In the row with the nameless
        // record, 320 shows that Cam was kept and not the record of width 640.
        int32_t width = -1;
        manager.ForEachDevice([&](ICaptureDevice& device) {
            if (width < 0)
                width = device.GetFormat().width;
        });
        if (c.devices > 0) {
            EXPECT_EQ(width, c.width);
        }
    }
}

TEST_F(CaptureDeviceFileTest, HeadlessSavesNothingButStillDeletes)
{
    WriteBytes(FileOf({Record("Old", 640, 480)}));
    CaptureDeviceManager manager;
    GlobalSettings::SetHeadlessMode(true);
    NewLogTexts();
    EXPECT_TRUE(manager.SaveDevices());
    EXPECT_TRUE(
        Contains(NewLogTexts(), "CaptureDeviceManager::SaveDevices: saving not allowed in headless mode"));
    // This manager loaded nothing, so a save that went through would have replaced the Old record.
    // SaveDevices still returns true, as nothing failed.
    EXPECT_EQ(qvxtest::ReadText(DevicesPath()), FileOf({Record("Old", 640, 480)}));

    EXPECT_TRUE(manager.DeleteDevices());
    EXPECT_FALSE(std::filesystem::exists(DevicesPath()));
    // The file is already gone, so a second delete reports failure and logs the path.
    EXPECT_FALSE(manager.DeleteDevices());
    EXPECT_TRUE(Contains(
        NewLogTexts(), "CaptureDeviceManager::DeleteDevices: unable to delete file " + DevicesPath()));
}

TEST_F(CaptureDeviceFileTest, AFailedSaveReportsFailureAndKeepsTheOldFile)
{
    const std::string old = FileOf({Record("Old", 640, 480)});
    WriteBytes(old);
    // Each name of 100 letters is stored twice, so 20 records need over 4000 bytes and cannot fit
    // under the limit of 1024 set below.
    std::vector<APICamera> many;
    for (int i = 0; i < 20; ++i)
        many.push_back(Record(std::string(100, 'a' + i), 640, 480));
    WriteBytes(FileOf(many));
    CaptureDeviceManager manager;
    ASSERT_TRUE(manager.LoadDevices());
    // The disk now differs from what the manager holds, so a save that replaced the file would
    // show.
    WriteBytes(old);

    // Everything logged so far is written first, so that only the save's own
    // line meets the limit; a write of it that fails there is tried again by
    // the flush after.
    NewLogTexts();
    // Sets the limit together with 1024: a log of 700 bytes gives 700, one of 5000 gives 1024.
    const uintmax_t logged = std::filesystem::file_size(qvxtest::DataHome() + "/QVXService/log.txt");
    // Starts as true, so that only the result of SaveDevices can make the check below pass.
    bool saved = true;
    {
        // Files may not grow past 1 KiB now: the new file cannot be written.
        // Nor past the log, so a log write there fails whole, not in part.
        const qvxtest::FileSizeLimit limit(std::min<uintmax_t>(1024, logged));
        saved = manager.SaveDevices();
    }
    // Checked once the limit is lifted, because the log line that could not be written under it
    // has to reach the file first.
    EXPECT_FALSE(saved);
    EXPECT_EQ(qvxtest::ReadText(DevicesPath()), old);
    EXPECT_TRUE(Contains(NewLogTexts(), "CaptureDeviceManager::SaveDevices: error opening file"));
}
