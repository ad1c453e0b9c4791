// The saved cameras file "Camera/cameras": what a save writes, what a load
// makes of it (also of files it must not trust), and which cameras a
// removal keeps.
#include "camera/CameraSettings.h"
#include "core/GlobalSettings.h"
#include "core/Stopwatch.h"
#include "protobuf/MessageBytes.h"
#include "tests/camera/CameraTestSupport.h"
#include "tests/support/FileContents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

using cameratest::SimCameraTest;
using cameratest::WaitUntil;
using kpxsim::SimControl;
using qvxapi::APICamera;
using qvxapi::APICameraSetting;
using qvxapi::APICommand;
using qvxtest::LogReader;

namespace {

// The tests come at the saved file from both ends: ReadFile parses what the manager wrote,
// WriteFile lays down a record for LoadCameras to take in, and Restart swaps in a manager that
// holds no cameras. Paths are built from DataHome on each call, so reader, writer and manager have
// to agree on the same place below it.
class CameraFile : public SimCameraTest {
protected:
    // Dozens of offline cameras: each makes its no-device image once a real second.
    CameraTiming MakeTiming() override { return {}; }

    static std::string FilePath() { return qvxtest::DataHome() + "/QVXService/Camera/cameras"; }

    // A failed parse is recorded with EXPECT and the record is returned all the same, since ASSERT
    // cannot be used in a function that returns a value. Callers therefore check the number of
    // cameras before they index into it.
    static APICommand ReadFile()
    {
        APICommand record;
        const std::string bytes = qvxtest::ReadText(FilePath());
        EXPECT_TRUE(ParseMessage(record, bytes.data(), bytes.size()));
        return record;
    }

    static void WriteFile(const APICommand& record)
    {
        // An ofstream does not create missing folders, so without this the stream would not open
        // and nothing would be written.
        std::filesystem::create_directories(std::filesystem::path(FilePath()).parent_path());
        const std::vector<uint8_t> bytes = SerializeMessage(record);
        // The stream is a temporary: it is flushed and closed at the end of this statement, so a
        // load right after WriteFile sees the whole record.
        std::ofstream(FilePath(), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    // Fills in identity and size only. A test that needs settings adds them to the entry after it
    // is in the record.
    static APICamera Saved(const std::string& model, const std::string& serial, int32_t width, int32_t height)
    {
        APICamera camera;
        camera.set_model_name(model);
        camera.set_serial_number(serial);
        camera.set_frame_width(width);
        camera.set_frame_height(height);
        return camera;
    }

    // A new manager in place of the fixture's, as after a restart.
    void Restart()
    {
        // The old manager has to be gone before the next is built; assigning over it directly
        // would build the new one first and let the two overlap. Camera pointers taken from the
        // old manager must not be used afterwards.
        manager.reset();
        manager = std::make_unique<CameraManager>(MakeTiming());
    }
};

// Camera threads' sleep slices are held while the gate is shut: a camera
// cannot be deleted then, as deleting it waits for its threads.
class CameraFileWithHeldSlices : public CameraFile {
protected:
    CameraTiming MakeTiming() override
    {
        CameraTiming timing;
        // Only sleeps of at least kSliceMs stop at the gate; shorter ones pass even while it is
        // shut. The wait inside polls once a millisecond, so threads go on soon after the gate
        // opens.
        timing.sleepMs = [this](int32_t ms) {
            if (ms >= CameraTiming::kSliceMs && !gateOpen) {
                // Raised before the wait and lowered after it, so the count is the number of
                // threads held right now, not of all that ever were.
                ++parked;
                while (!gateOpen)
                    SleepMs(1);
                --parked;
            }
            // Long sleeps are cut to 2 ms to keep the test quick, while a 1 ms sleep stays 1 ms.
            SleepMs(std::min(ms, 2));
        };
        return timing;
    }
    // Starts open so that cameras can be opened and saved normally before a test shuts it. Atomic,
    // as camera threads read it while the test thread writes it.
    std::atomic<bool> gateOpen{true};
    // Threads held at the shut gate.
    std::atomic<int32_t> parked{0};
};

} // namespace

// A full round trip: the first camera streams and so gets a frame size, the second is only opened
// and has none. Both have to be in the file and come back, the second with width 0.
TEST_F(CameraFile, HeldCamerasAreSavedAndComeBackAfterARestart)
{
    Plug(UsbCamera("Movrin Zarn R8", "S1", 640, 360));
    Plug(UsbCamera("Movrin Pivra Q1", "S2"));
    ASSERT_TRUE(manager->OpenCamera("Movrin Zarn R8", "S1", true, false));
    ASSERT_TRUE(manager->OpenCamera("Movrin Pivra Q1", "S2", true, false));
    Camera* streaming = manager->GetCamera("Movrin Zarn R8", "S1");
    // Changed as the settings application changes it, before live view (whose
    // first frame writes the settings again).
    auto settings = streaming->GetSettingsCopy();
    // Index 1 is the AV setting: the same 0x38 is expected further down as the first saved
    // setting, of type AV. Only the copy changes here; the camera gets the value through
    // SetSettings and ApplySettings.
    ASSERT_TRUE(settings->Get(1)->SetValue(0x38));
    streaming->SetSettings(std::move(settings));
    ASSERT_TRUE(streaming->ApplySettings());
    streaming->SetGazeCorrectionEnabled(true);
    ASSERT_TRUE(StartStreaming(*streaming));
    // The size is not certain to be known when StartStreaming returns. Saving before it is would
    // write this camera without one, like the second.
    ASSERT_TRUE(WaitUntil([&] { return streaming->GetFormat().width == 640; }));

    ASSERT_TRUE(manager->SaveCameras());
    EXPECT_TRUE(LogReader::Contains(log.NewTexts(),
        "CameraManager::AddCameraToSave: cannot save camera Movrin Pivra Q1 (S2) as frame size not "
        "available"));
    struct stat info {};
    ASSERT_EQ(stat(FilePath().c_str(), &info), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const APICommand record = ReadFile();
    // Presence is checked apart from the value, because a field that was left out could read as
    // the same default.
    EXPECT_TRUE(record.has_command_type());
    EXPECT_EQ(record.command_type(), APICommand::COMMAND_TYPE_UNSPECIFIED);
    ASSERT_EQ(record.cameras_size(), 2);
    const APICamera& first = record.cameras(0);
    EXPECT_EQ(first.model_name(), "Movrin Zarn R8");
    EXPECT_EQ(first.serial_number(), "S1");
    EXPECT_FALSE(first.is_pivra());
    EXPECT_EQ(first.frame_width(), 640);
    EXPECT_EQ(first.frame_height(), 360);
    EXPECT_TRUE(first.enable_gaze_correction());
    ASSERT_EQ(first.camera_settings_size(), 8);
    EXPECT_EQ(first.camera_settings(0).type(), APICameraSetting::AV);
    EXPECT_EQ(first.camera_settings(0).current_value(), 0x38);
    EXPECT_TRUE(record.cameras(1).is_pivra());
    EXPECT_EQ(record.cameras(1).frame_width(), 0);

    Restart();
    // Unplugged before the load, so what the new manager holds can come from the file alone. That
    // is also why the status is NotFound.
    SimControl::Unplug("S1");
    SimControl::Unplug("S2");
    ASSERT_TRUE(manager->LoadCameras());
    ASSERT_EQ(manager->GetCameras().size(), 2u);
    Camera* loaded = manager->GetCameras().front();
    EXPECT_EQ(loaded->GetId(), "Movrin Zarn R8.S1");
    EXPECT_EQ(loaded->GetStatus(), CameraStatus::NotFound);
    EXPECT_EQ(loaded->GetFormat().width, 640);
    EXPECT_TRUE(loaded->IsGazeCorrectionEnabled());
    EXPECT_EQ(loaded->GetSettingsCopy()->Get(1)->GetCurrentValue(), 0x38);
    EXPECT_EQ(manager->GetCameras().back()->GetFormat().width, 0);
    EXPECT_TRUE(manager->GetCameras().back()->IsPivra());
    // Offline, it shows the no-device image at its saved size.
    int32_t last = 0;
    auto frame = NextFrame(*loaded, &last);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->GetWidth(), 640);

    // Plugged in again, it is bound with its saved settings written to it.
    Plug(UsbCamera("Movrin Zarn R8", "S1", 640, 360));
    // Cleared after plugging and before opening, so the property writes found below belong to this
    // binding.
    SimControl::ClearJournal();
    ASSERT_TRUE(manager->OpenCamera("Movrin Zarn R8", "S1", true, false));
    // The same pointer means that the loaded entry was bound, not replaced by a second one for the
    // same identity.
    EXPECT_EQ(manager->GetCamera("Movrin Zarn R8", "S1"), loaded);
    bool avWritten = false;
    for (const auto& entry : SimControl::Journal("KpxSetPropertyData", "S1"))
        avWritten = avWritten || (entry.id() == kKpxPropID_Av && entry.value() == 0x38);
    EXPECT_TRUE(avWritten);
}

// Each row of the table puts something at the file's path, loads it with a fresh manager, and
// checks the result, the number of cameras held and the log. Damaged entries inside a readable
// file cost only themselves or their bad parts, not the whole load.
TEST_F(CameraFile, FilesThatCannotBeTrustedAreRefusedOrCutDown)
{
    APICommand tooMany;
    // Serials N0 to N64 make 65 distinct cameras, one more than is loaded, so the cut to 64 cannot
    // come from repeated identities.
    for (int i = 0; i < 65; ++i)
        *tooMany.add_cameras() = Saved("Movrin Zarn R8", "N" + std::to_string(i), 640, 360);
    // Six entries, of which three are kept. Those lacking a model, a serial or both are dropped;
    // HUGE and BIG stay but lose their size, and OK keeps its own.
    APICommand odd;
    *odd.add_cameras() = Saved("", "S1", 640, 360);
    *odd.add_cameras() = Saved("Movrin Zarn R8", "", 640, 360);
    *odd.add_cameras() = Saved("Movrin Zarn R8", "HUGE", 100000, 100000);
    // Within the side bound, but more than any live view decodes to.
    *odd.add_cameras() = Saved("Movrin Zarn R8", "BIG", 16384, 16384);
    *odd.add_cameras() = Saved("Movrin Zarn R8", "OK", 320, 240);
    // No identity at all: never taken for the first held camera (which would get its size).
    *odd.add_cameras() = Saved("", "", 640, 360);
    // Entry 4, counted from 0, is OK. It gets one setting with a bad type and one good one, to
    // show that the bad one costs neither the camera nor the good setting after it.
    APICameraSetting* bad = odd.mutable_cameras(4)->add_camera_settings();
    bad->set_type(static_cast<APICameraSetting::Type>(9));
    bad->set_current_value(1);
    APICameraSetting* good = odd.mutable_cameras(4)->add_camera_settings();
    good->set_type(APICameraSetting::TV);
    good->set_current_value(0x70);

    struct Case {
        const char* what;
        std::function<void()> make;
        bool loads;
        size_t cameras;
        // Null where the test expects no particular log text.
        const char* logged;
    };
    // A missing file is a successful load of no cameras, as on a first start. Something that is
    // there but cannot be read as a record is a failure.
    const Case cases[] = {
        {"missing", [] {}, true, 0, "CameraManager::LoadCameras: unable to read file"},
        {"garbage", [] { std::ofstream(FilePath()) << "\xff\xff\xff not a record"; }, false, 0,
            "CameraManager::LoadCameras: corrupt file detected"},
        {"a folder", [] { std::filesystem::create_directories(FilePath()); }, false, 0, nullptr},
        {"above 16 MiB",
            [] {
                std::ofstream file(FilePath(), std::ios::binary);
                // One byte written at offset kMaxFileBytes gives a file of kMaxFileBytes + 1
                // bytes, the smallest size above the limit, without writing all the content before
                // it.
                file.seekp(CameraManager::kMaxFileBytes);
                file.put('\0');
            },
            false, 0, nullptr},
        {"65 cameras", [&] { WriteFile(tooMany); }, true, 64,
            "CameraManager::LoadCameras: 65 saved cameras, only the first 64 are loaded"},
        {"odd entries", [&] { WriteFile(odd); }, true, 3,
            "CameraManager::LoadCameras: saved frame size of Movrin Zarn R8 (HUGE) is out of bounds"},
    };
    // Offline cameras make no no-device images while headless: dozens of them cost nothing.
    GlobalSettings::SetHeadlessMode(true);
    for (const Case& c : cases) {
        Restart();
        // The row before may have left a folder where the file belongs, so a plain file removal
        // would not do in general.
        std::filesystem::remove_all(FilePath());
        std::filesystem::create_directories(std::filesystem::path(FilePath()).parent_path());
        c.make();
        // Skipped after the restart and the making of the file, so that the text looked for comes
        // from the load.
        log.Skip();
        EXPECT_EQ(manager->LoadCameras(), c.loads) << c.what;
        EXPECT_EQ(manager->GetCameras().size(), c.cameras) << c.what;
        const auto texts = log.NewTexts();
        if (c.logged != nullptr) {
            EXPECT_TRUE(LogReader::Contains(texts, c.logged)) << c.what;
        }
        // What it refuses stays in place for the user.
        if (!c.loads) {
            EXPECT_TRUE(std::filesystem::exists(FilePath())) << c.what;
        }
    }
    GlobalSettings::SetHeadlessMode(false);
    // The odd file's survivors.
    EXPECT_EQ(manager->GetCamera("Movrin Zarn R8", "HUGE")->GetFormat().width, 0);
    // 16384 x 16384 is 268,435,456 pixels: each side passes, but the area does not. The camera
    // itself is still held.
    EXPECT_EQ(manager->GetCamera("Movrin Zarn R8", "BIG")->GetFormat().width, 0);
    EXPECT_EQ(manager->GetCamera("Movrin Zarn R8", "OK")->GetFormat().width, 320);
    const auto settings = manager->GetCamera("Movrin Zarn R8", "OK")->GetSettingsCopy();
    // Index 5 is the TV setting, whose 0x70 came after the bad entry. The saved setting carried no
    // description, so none is expected.
    EXPECT_EQ(settings->Get(5)->GetCurrentValue(), 0x70);
    EXPECT_EQ(settings->Get(5)->GetDescription(), nullptr);
}

// The file names a camera that is already held and streaming at 640. Loading must neither add a
// second entry, nor put the saved 1024 over the live size, nor disturb the stream.
TEST_F(CameraFile, ASavedSizeIsGivenOnlyToACameraWithoutOne)
{
    Plug(UsbCamera("Movrin Zarn R8", "S1", 640, 360));
    ASSERT_TRUE(manager->OpenCamera("Movrin Zarn R8", "S1", true, false));
    Camera* camera = manager->GetCamera("Movrin Zarn R8", "S1");
    ASSERT_TRUE(StartStreaming(*camera));
    ASSERT_TRUE(WaitUntil([&] { return camera->GetFormat().width == 640; }));
    APICommand record;
    *record.add_cameras() = Saved("Movrin Zarn R8", "S1", 1024, 576);
    WriteFile(record);
    ASSERT_TRUE(manager->LoadCameras());
    EXPECT_EQ(manager->GetCameras().size(), 1u);
    EXPECT_EQ(camera->GetFormat().width, 640);
    EXPECT_EQ(camera->GetStatus(), CameraStatus::Streaming);
}

TEST_F(CameraFile, SavesAreAtomicAndNotMadeWhileHeadless)
{
    Plug(UsbCamera("Movrin Zarn R8", "S1"));
    ASSERT_TRUE(manager->OpenCamera("Movrin Zarn R8", "S1", true, false));
    ASSERT_TRUE(manager->SaveCameras());
    const std::string saved = qvxtest::ReadText(FilePath());

    GlobalSettings::SetHeadlessMode(true);
    // Empty model and serial pick the first held camera, here the only one. The change matters: a
    // save that did go through would give different bytes from those kept above.
    manager->GetCamera("", "")->SetGazeCorrectionEnabled(true);
    // A save skipped for headless mode still counts as success, so only the unchanged bytes and
    // the log show that nothing was written.
    EXPECT_TRUE(manager->SaveCameras());
    GlobalSettings::SetHeadlessMode(false);
    EXPECT_EQ(qvxtest::ReadText(FilePath()), saved);
    EXPECT_TRUE(LogReader::Contains(
        log.NewTexts(), "CameraManager::SaveCameras: saving not allowed in headless mode"));

    // A write that cannot be made is a failed save and keeps what was there.
    std::filesystem::remove(FilePath());
    // A folder that is not empty stands where the file should go, so the save cannot put its file
    // in place.
    std::filesystem::create_directories(FilePath() + "/kept");
    EXPECT_FALSE(manager->SaveCameras());
    EXPECT_TRUE(std::filesystem::is_directory(FilePath() + "/kept"));
    std::filesystem::remove_all(FilePath());

    // With nothing at the path there is nothing to delete, which is reported as false; after a
    // save the same call gives true.
    EXPECT_FALSE(manager->DeleteCameras());
    ASSERT_TRUE(manager->SaveCameras());
    EXPECT_TRUE(manager->DeleteCameras());
    EXPECT_FALSE(std::filesystem::exists(FilePath()));
}

TEST_F(CameraFile, AnUnusedCameraLeavesTheFileAndStaysOnlyWhileItStreams)
{
    const std::pair<const char*, const char*> cameras[]
        = {{"Movrin Zarn R8", "S1"}, {"Movrin Zarn R9", "S2"}, {"Movrin Zarn R7", "S3"}};
    for (const auto& [model, serial] : cameras) {
        Plug(UsbCamera(model, serial));
        ASSERT_TRUE(manager->OpenCamera(model, serial, true, false));
    }
    Camera* streaming = manager->GetCamera("Movrin Zarn R8", "S1");
    Camera* idle = manager->GetCamera("Movrin Zarn R9", "S2");
    ASSERT_TRUE(StartStreaming(*streaming));
    // Reads the file anew at each call and keeps its order, so the order of the saved cameras is
    // checked too.
    const auto serials = [] {
        std::vector<std::string> saved;
        const APICommand record = ReadFile();
        for (const APICamera& camera : record.cameras())
            saved.push_back(camera.serial_number());
        return saved;
    };

    // A streaming camera told to go leaves the file but stays held, moved to the end of the list:
    // S1, S2, S3 becomes S2, S3, S1.
    manager->RemoveUnusedCameras({streaming});
    EXPECT_FALSE(streaming->AreThreadsStopping());
    EXPECT_EQ(serials(), (std::vector<std::string>{"S2", "S3"}));
    EXPECT_EQ(manager->GetCameras(),
        (std::vector<Camera*>{idle, manager->GetCamera("Movrin Zarn R7", "S3"), streaming}));
    // An idle camera is really deleted, so the pointer idle is dead after this call and the check
    // below asks by identity instead.
    manager->RemoveUnusedCameras({idle});
    EXPECT_FALSE(streaming->AreThreadsStopping());
    EXPECT_EQ(manager->GetCamera("Movrin Zarn R9", "S2"), nullptr);
    EXPECT_EQ(manager->GetCameras().size(), 2u);
    // S1 is back: being left out holds only for the save made by its own removal. This later one
    // writes the cameras still held, in their new order.
    EXPECT_EQ(serials(), (std::vector<std::string>{"S3", "S1"}));
}

// With every camera thread held, the removal cannot finish with any camera. If all three are
// nevertheless told to stop, the telling must come before the first wait.
TEST_F(CameraFileWithHeldSlices, UnusedCamerasAreAllToldToStopBeforeAnyIsWaitedFor)
{
    std::vector<Camera*> unused;
    for (const char* serial : {"S1", "S2", "S3"}) {
        Plug(UsbCamera("Movrin Zarn R8", serial));
        ASSERT_TRUE(manager->OpenCamera("Movrin Zarn R8", serial, true, false));
        unused.push_back(manager->GetCamera("Movrin Zarn R8", serial));
    }
    ASSERT_TRUE(manager->SaveCameras());
    ASSERT_EQ(ReadFile().cameras_size(), 3);
    // Opened on every way out, before the cameras go.
    const struct Open {
        std::atomic<bool>& flag;
        // Also runs when an ASSERT returns early. With the gate left shut, the held threads would
        // never end and teardown would wait for them forever.
        ~Open() { flag = true; }
    } open{gateOpen};
    gateOpen = false;
    // Each camera's three threads held: none can end, so no camera goes while the gate is shut.
    ASSERT_TRUE(WaitUntil([&] { return parked == 9; }));
    // On its own thread, as the call blocks until the gate opens. Up to the join only EXPECTs may
    // follow: an early return would destroy a joinable thread, which ends the program.
    std::thread removal([&] { manager->RemoveUnusedCameras(unused); });
    // One after another, the first camera's threads would hold up the others' stop.
    EXPECT_TRUE(WaitUntil([&] {
        // Reading these pointers is allowed only while the gate is shut, since no camera can be
        // deleted then. Once it opens they may dangle.
        return std::all_of(unused.begin(), unused.end(), [](Camera* c) { return c->AreThreadsStopping(); });
    }));
    // Opened even if the wait above failed, or the join would never return.
    gateOpen = true;
    removal.join();
    EXPECT_TRUE(manager->GetCameras().empty());
    EXPECT_EQ(ReadFile().cameras_size(), 0);
}

// Repeats the removal of a streaming camera while another thread keeps asking for it, to catch any
// moment at which it is out of the list on its way to the end.
TEST_F(CameraFile, AStreamingCameraIsHeldAllThroughItsRemovalFromTheFile)
{
    Camera* camera = StreamHeldCamera("S1");
    ASSERT_NE(camera, nullptr);
    // What a camera thread or discovery sees meanwhile: the identity is always held.
    std::atomic<bool> done{false};
    std::atomic<int> missing{0};
    std::thread watcher([&] {
        while (!done) {
            if (manager->GetCamera("Movrin Zarn R8", "S1") == nullptr)
                ++missing;
        }
    });
    // Twenty rounds give the watcher more chances to meet a short gap than a single one would.
    for (int round = 0; round < 20; ++round)
        manager->RemoveUnusedCameras({camera});
    // Has to be set before the join, as the watcher loops until it sees it.
    done = true;
    watcher.join();
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(manager->GetCameras(), std::vector<Camera*>{camera});
    EXPECT_EQ(ReadFile().cameras_size(), 0);
}
