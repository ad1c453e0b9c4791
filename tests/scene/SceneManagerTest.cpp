// The scene manager: its slots and their log lines, the main preview, the
// picture-settings worker's coalescing, and the scene files (round trip, bad
// files, failed saves, one wait per load).
#include "tests/scene/SceneTestSupport.h"

#include "core/PortNames.h"
#include "core/SaveFolders.h"
#include "protobuf/MessageBytes.h"
#include "scene/ApiFrameModifier.h"
#include "scene/ISceneManagerOwner.h"
#include "scene/SceneManager.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/WaitUntil.h"
#include "tools/TestPeer.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>

namespace fs = std::filesystem;
using qvxapi::APICamera;
using qvxapi::APICommand;
using qvxtest::At;
using qvxtest::FileSizeLimit;
using qvxtest::TestFrameSource;

namespace {

// Builds the path that SaveScene is expected to write for this id: the save folder, then "scene"
// and the number with no extension, so id 3 gives a file named scene3. The tests write their own
// files through it too, so a change of naming in the manager must be matched here.
std::string ScenePath(int32_t id)
{
    return GetSceneSaveDirectory() + "/scene" + std::to_string(id);
}

// A file that does not parse is marked with EXPECT, because ASSERT macros need a function
// returning void. The command is still returned then, possibly half filled, and the calling test
// carries on with it.
APICommand ReadSceneFile(int32_t id)
{
    APICommand command;
    const std::string bytes = qvxtest::ReadText(ScenePath(id));
    EXPECT_TRUE(ParseMessage(command, bytes.data(), bytes.size()));
    return command;
}

// Creates the parent folders first, since an ofstream does not make them. The stream is a
// temporary, closed at the end of its statement, so the bytes are in the file before the caller
// starts a load.
void WriteBytes(const std::string& path, const std::string& bytes)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Built from the byte range rather than from a C string, so zero bytes inside the message are
// kept.
std::string Serialized(const APICommand& command)
{
    const std::vector<uint8_t> bytes = SerializeMessage(command);
    return std::string(bytes.begin(), bytes.end());
}

class SceneManagerTest : public qvxtest::SceneTestBase {
protected:
    // The second argument leaves the picture-settings worker off. Tests with this manager call
    // ApplyPictureSettings themselves and so decide exactly when pending values land; the worker
    // tests build their own manager with true.
    SceneManager manager{qvxtest::FastTiming(), false};
};

// The steps share one manager and build on each other: scene 3 is created, used, started, stopped
// and destroyed in turn, while 5 stands for a valid but empty slot and 32 and 40 for ids out of
// range. Moving a step changes what the later ones see.
TEST_F(SceneManagerTest, SlotOperationsLogWhatTheyDid)
{
    struct Step {
        std::function<bool(SceneManager&)> run;
        bool result;
        const char* logged;
    };
    // Converting -1 to an unsigned 32-bit id wraps to 4294967295. It must be refused as out of
    // range, and the log must show that wrapped number.
    const uint32_t negative = static_cast<uint32_t>(-1);
    const std::vector<Step> steps{
        {[](SceneManager& m) { return m.CreateScene(3); }, true, "CreateScene: scene 3 created"},
        {[](SceneManager& m) { return m.CreateScene(3); }, false, "CreateScene: scene 3 already exists"},
        {[](SceneManager& m) { return m.CreateScene(32); }, false, "CreateScene: scene 32 is invalid"},
        {[=](SceneManager& m) { return m.CreateScene(negative); }, false,
            "CreateScene: scene 4294967295 is invalid"},
        {[](SceneManager& m) { return m.GetScene(3) != nullptr; }, true, "GetScene: scene 3 retrieved"},
        {[](SceneManager& m) { return m.GetScene(5) != nullptr; }, false, "GetScene: scene 5 does not exist"},
        {[](SceneManager& m) { return m.StartScene(5); }, false, "StartScene: scene 5 doesn't exist"},
        {[](SceneManager& m) { return m.StartScene(3); }, true, "StartScene: scene 3 started"},
        {[](SceneManager& m) { return m.StopScene(3); }, true, "StopScene: scene 3 stopped"},
        {[](SceneManager& m) { return m.StopScene(40); }, false, "StopScene: scene 40 is invalid"},
        {[](SceneManager& m) { return m.StartScenePreview(5); }, false,
            "StartScenePreview: scene 5 doesn't exist"},
        {[](SceneManager& m) { return m.SetSceneAsMainPreview(3, false); }, true,
            "SetSceneAsMainPreview: scene 3 set as the main preview"},
        {[](SceneManager& m) {
             // The step's result is taken from HasScene after the call, so true means that the
             // slot is empty again.
             m.DestroyScene(3);
             return !m.HasScene(3);
         },
            true, "DestroyScene: scene 3 destroyed"},
        {[](SceneManager& m) {
             // Nothing but the log line tells this second destroy from the first, so the step
             // returns a fixed true.
             m.DestroyScene(3);
             return true;
         },
            true, "DestroyScene: scene 3 does not exist"},
    };
    for (const Step& step : steps) {
        // Reading the log here throws away the lines of earlier steps. The count of 1 below then
        // covers this step alone, and a line logged twice fails as well.
        NewLogTexts();
        EXPECT_EQ(step.run(manager), step.result) << step.logged;
        EXPECT_EQ(CountOf(NewLogTexts(), step.logged), 1u) << step.logged;
    }
}

TEST_F(SceneManagerTest, ScenesTakeTheStreamSizeOrTheHeadlessOne)
{
    ASSERT_TRUE(GlobalSettings::SetStreamSize(640, 360, false));
    ASSERT_TRUE(manager.CreateScene(1));
    EXPECT_EQ(manager.GetScene(1)->GetWidth(), 640);
    EXPECT_EQ(manager.GetScene(1)->GetHeight(), 360);
    // Switched on between the two creations: scene 1 was made at 640 x 360, and scene 2 must take
    // the headless width and height although the stream size is still set.
    GlobalSettings::SetHeadlessMode(true);
    ASSERT_TRUE(manager.CreateScene(2));
    EXPECT_EQ(manager.GetScene(2)->GetWidth(), GlobalSettings::GetHeadlessStreamWidth());
    EXPECT_EQ(manager.GetScene(2)->GetHeight(), GlobalSettings::GetHeadlessStreamHeight());
    std::list<Scene*> scenes;
    manager.GetScenes(&scenes);
    EXPECT_EQ(scenes.size(), 2u);
}

TEST_F(SceneManagerTest, ASceneWhoseChannelCannotBeMadeIsNotKept)
{
    // A folder where the channel's shared-memory object would go.
    const std::string blocker = "/dev/shm" + SharedMemFrameChannel::ObjectName(5);
    // With a folder under the object's name, the shared-memory object cannot be opened for
    // writing, so making the channel fails without any change to the manager.
    fs::create_directories(blocker);
    EXPECT_FALSE(manager.CreateScene(5));
    EXPECT_FALSE(manager.HasScene(5));
    // Once the folder is gone the same id must work. That shows the failed attempt left nothing
    // behind in slot 5 that would make it count as already existing.
    fs::remove(blocker);
    EXPECT_TRUE(manager.CreateScene(5));
}

TEST_F(SceneManagerTest, OneSceneAtATimeIsTheMainPreview)
{
    for (uint32_t id : {1u, 2u})
        ASSERT_TRUE(manager.CreateScene(id));
    Scene* one = manager.GetScene(1);
    Scene* two = manager.GetScene(2);
    ASSERT_TRUE(manager.SetSceneAsMainPreview(2, true));
    EXPECT_TRUE(two->IsMainPreview());
    EXPECT_FALSE(two->IsIdle());
    // Nothing is asked of scene 2 here. Giving the role to scene 1 has to take it from scene 2 by
    // itself, as the check two lines below shows.
    ASSERT_TRUE(manager.SetSceneAsMainPreview(1, true));
    EXPECT_TRUE(one->IsMainPreview());
    EXPECT_FALSE(two->IsMainPreview());
    ASSERT_TRUE(manager.SetSceneAsMainPreview(1, false));
    EXPECT_FALSE(one->IsMainPreview());
    EXPECT_TRUE(one->IsIdle());
}

TEST_F(SceneManagerTest, PictureSettingsOfOnePeriodLandOnTheirOwnScenes)
{
    for (uint32_t id : {1u, 2u})
        ASSERT_TRUE(manager.CreateScene(id));
    Scene* one = manager.GetScene(1);
    Scene* two = manager.GetScene(2);
    // Set directly on the scene, so these values are in force before anything is pending.
    // Saturation gets no pending value and must stay 5, while hue 7 gives way to the pending 90.
    two->SetPictureSettings(0, 0, 5, 7);
    // Two brightness values for one scene in the same period: the later one, 40, replaces 30, and
    // a single apply line is logged for the scene.
    manager.SetBrightness(2, 30);
    manager.SetBrightness(2, 40);
    manager.SetContrast(2, 10);
    manager.SetBrightness(1, 20);
    manager.SetHue(2, 90);
    NewLogTexts();
    EXPECT_TRUE(manager.ApplyPictureSettings());
    EXPECT_EQ(one->GetBrightness(), 20);
    EXPECT_EQ(one->GetHue(), 0);
    EXPECT_EQ(two->GetBrightness(), 40);
    EXPECT_EQ(two->GetContrast(), 10);
    EXPECT_EQ(two->GetSaturation(), 5);
    EXPECT_EQ(two->GetHue(), 90);
    const auto texts = NewLogTexts();
    // The numbers are brightness, contrast, saturation and hue. Scene 1 had just its brightness
    // changed, hence 20, 0, 0, 0; scene 2 mixes pending 40, 10 and 90 with the saturation 5 it
    // already had.
    EXPECT_EQ(CountOf(texts, "SceneManager::ApplyPictureSettings: 20, 0, 0, 0"), 1u);
    EXPECT_EQ(CountOf(texts, "SceneManager::ApplyPictureSettings: 40, 10, 5, 90"), 1u);
    // No SaveScene is called in this test, so the files read here were written by the apply
    // itself.
    EXPECT_EQ(ReadSceneFile(2).scenes(0).brightness(), 40);
    EXPECT_EQ(ReadSceneFile(1).scenes(0).brightness(), 20);
    // Nothing pending: nothing applied, nothing written.
    EXPECT_FALSE(manager.ApplyPictureSettings());
}

TEST_F(SceneManagerTest, PictureSettingsForAMissingSceneAreDropped)
{
    manager.SetAllPictureSettings(9, 1, 2, 3, 4);
    NewLogTexts();
    EXPECT_FALSE(manager.ApplyPictureSettings());
    EXPECT_EQ(CountOf(NewLogTexts(), "SceneManager::ApplyPictureSettings: unable to find scene"), 1u);
    // The scene is made only after the failed apply. If the values had stayed pending, the next
    // apply would return true and brightness would become 1 instead of 0.
    ASSERT_TRUE(manager.CreateScene(9));
    EXPECT_FALSE(manager.ApplyPictureSettings());
    EXPECT_EQ(manager.GetScene(9)->GetBrightness(), 0);
}

TEST_F(SceneManagerTest, TheWorkerAppliesWhatIsPending)
{
    SceneManager running(qvxtest::FastTiming(), true);
    ASSERT_TRUE(running.CreateScene(4));
    // This merely leaves a value pending. No ApplyPictureSettings follows, so -50 can reach the
    // scene through the worker alone, which is why the test waits for it.
    running.SetSaturation(4, -50);
    qvxtest::WaitUntil([&] { return running.GetScene(4)->GetSaturation() == -50; });
    EXPECT_EQ(running.GetScene(4)->GetSaturation(), -50);
}

TEST_F(SceneManagerTest, TheScenePreviewTellsTheSettingsApplicationWhichSceneToShow)
{
    TestPeer preview(PortName(PortKind::kScenePreview, "3"));
    // The peer plays the settings application on the port of scene 3. It has to be serving before
    // the preview starts, or the request would find nobody there.
    ASSERT_TRUE(preview.WaitUntilServing(std::chrono::seconds(5)));
    ASSERT_TRUE(manager.CreateScene(3));
    NewLogTexts();
    ASSERT_TRUE(manager.StartScenePreview(3));
    ASSERT_TRUE(preview.WaitForRequests(1, std::chrono::seconds(5)));
    ASSERT_TRUE(manager.StopScenePreview(3));
    // The start was waited for, but the stop is not: both commands are expected as soon as
    // StopScenePreview returns, so that call must have delivered its request by then.
    const auto commands = preview.Commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].command_type(), APICommand::STREAM_REQUEST_ACTIVATED);
    EXPECT_EQ(commands[0].scenes(0).id(), 3);
    EXPECT_EQ(commands[1].command_type(), APICommand::STREAM_REQUEST_DEACTIVATING);
    const auto texts = NewLogTexts();
    EXPECT_EQ(CountOf(texts, "StartScenePreview: preview for scene 3 started"), 1u);
    EXPECT_EQ(CountOf(texts, "StopScenePreview: preview for scene 3 stopped"), 1u);
    // The preview is already stopped, so a second stop must report false, although scene 3 itself
    // still exists.
    EXPECT_FALSE(manager.StopScenePreview(3));
}

TEST_F(SceneManagerTest, TheWorkerNeverUsesASceneBeingDestroyed)
{
    SceneManager running(qvxtest::FastTiming(), true);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(running.CreateScene(2));
        running.SetContrast(2, i);
        // Sleeps 0, 1, 2 and 3 ms in turn, so the destroy falls at different points of the
        // worker's period. Over 20 rounds each delay comes up five times.
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 4));
        // The test has no check on values: it passes when the worker gets through without touching
        // a freed scene. Each round also needs the slot empty again, since creating scene 2 twice
        // would fail.
        running.DestroyScene(2);
    }
}

class SceneFileTest : public SceneManagerTest {
protected:
    void SetUp() override
    {
        SceneManagerTest::SetUp();
        // Each source gets a picture before use, so that it has a size. A source without one makes
        // AddSource wait and then fail, as the test of the load's wait shows.
        for (TestFrameSource* source : {&device, &stream, &camera})
            source->PushSolid(640, 360, {10, 20, 30, 255});
        // Keyed by the model name that a scene file holds for each source. The input stream is
        // missing here because the restorer picks it by its kind.
        sources = {{"cam-7", &device}, {"Model", &camera}};
        // Stands in for the code that finds live sources again after a load: it records what the
        // manager read from the file, then adds the matching test source to the new scene. Tests
        // that compare loaded layouts depend on this.
        manager.SetSourceRestorer([this](Scene* scene, const SceneManager::SavedSource& saved) {
            restored.push_back(saved);
            IFrameSource* source = saved.kind == SceneManager::SavedSource::Kind::InputStream
                ? static_cast<IFrameSource*>(&stream)
                : sources[saved.modelName];
            // Held in a local, because AddSource gets just the raw pointer and the modifier must
            // live until that call returns.
            const auto modifier = GetFrameModifier(&saved.modifier);
            // A missing show flag counts as shown; a source is hidden only when the flag is there
            // and false.
            scene->AddSource(source, modifier.get(), !saved.modifier.has_show() || saved.modifier.show());
        });
    }

    // The name is split at the dot when saved: model name before it, serial number after it. For
    // this device both halves are the same id, and the stream's name "7" comes back as the number
    // 7.
    TestFrameSource device{"cam-7.cam-7", FrameSourceType::CaptureDevice};
    TestFrameSource stream{"7"};
    TestFrameSource camera{"Model.Serial", FrameSourceType::Camera};
    std::map<std::string, IFrameSource*> sources;
    std::vector<SceneManager::SavedSource> restored;
};

// Checks the round trip in two halves: first the saved file field by field, then a scene loaded
// from it against the placements noted before. The cropped and turned device, the hidden stream
// and the camera in slot 31 each cover a different part of the saved modifier.
TEST_F(SceneFileTest, ASavedSceneLoadsBackWithItsPlacements)
{
    ASSERT_TRUE(manager.CreateScene(3));
    Scene* scene = manager.GetScene(3);
    scene->SetName("Studio");
    scene->SetPictureSettings(10, -20, 30, -40);
    const FrameModifier z2 = At(2);
    const FrameModifier z31 = At(31);
    ASSERT_TRUE(scene->AddSource(&device, nullptr, true));
    ASSERT_TRUE(scene->AddSource(&stream, &z2, false));
    ASSERT_TRUE(scene->AddSource(&camera, &z31, true));
    // Slot 0 is the device, which was added without a modifier. It is cropped and turned before
    // the save so that its placement differs from the default and a lost field would show.
    scene->SourceCrop(0, 0.2, 0.1, 0.8, 0.9);
    scene->SourceRotateCW(0);
    ASSERT_TRUE(manager.SaveScene(3));

    const APICommand file = ReadSceneFile(3);
    // Presence is checked apart from the value, because an unset field could read back as the same
    // unspecified type.
    ASSERT_TRUE(file.has_command_type());
    EXPECT_EQ(file.command_type(), APICommand::COMMAND_TYPE_UNSPECIFIED);
    ASSERT_EQ(file.scenes_size(), 1);
    EXPECT_EQ(file.scenes(0).id(), 3);
    EXPECT_EQ(file.scenes(0).name(), "Studio");
    EXPECT_EQ(file.scenes(0).brightness(), 10);
    EXPECT_EQ(file.scenes(0).contrast(), -20);
    EXPECT_EQ(file.scenes(0).saturation(), 30);
    EXPECT_EQ(file.scenes(0).hue(), -40);
    // The streams have a list of their own, so cameras holds just the device and the camera, in
    // slot order 0 and 31.
    ASSERT_EQ(file.cameras_size(), 2);
    const APICamera& savedDevice = file.cameras(0);
    EXPECT_EQ(savedDevice.model_name(), "cam-7");
    EXPECT_EQ(savedDevice.serial_number(), "cam-7");
    EXPECT_EQ(savedDevice.connection_type(), APICamera::CAPTURE_DEVICE);
    const auto& modifier = savedDevice.frame_modifier();
    EXPECT_EQ(modifier.z_order(), 0);
    EXPECT_EQ(modifier.layout().x0(), modifier.crop().tx0());
    EXPECT_EQ(modifier.layout().y1(), modifier.crop().ty1());
    // One clockwise turn is stored as DEG90 plus a flip both ways. Flipping both ways equals a
    // half turn, so the pair is a quarter turn in the opposite direction to DEG90 alone.
    EXPECT_EQ(modifier.rotation().type(), qvxapi::APIFrameRotation::DEG90);
    EXPECT_EQ(modifier.flip().type(), qvxapi::APIFrameFlip::BOTH);
    EXPECT_TRUE(modifier.show());
    EXPECT_EQ(file.cameras(1).model_name(), "Model");
    EXPECT_EQ(file.cameras(1).serial_number(), "Serial");
    EXPECT_EQ(file.cameras(1).connection_type(), APICamera::USB);
    EXPECT_EQ(file.cameras(1).frame_modifier().z_order(), 31);
    ASSERT_EQ(file.input_streams_size(), 1);
    EXPECT_EQ(file.input_streams(0).id(), 7);
    EXPECT_FALSE(file.input_streams(0).frame_modifier().show());

    // The parameters are copied now, since DestroyAllScenes below ends the scene and its layouts;
    // the old scene pointer must not be used after that.
    std::map<int32_t, KETA::SourceParams> placed;
    for (int32_t z : {0, 2, 31})
        placed[z] = scene->GetLayout(z)->GetSourceParams();
    manager.DestroyAllScenes();
    ASSERT_TRUE(manager.LoadScene(3, ScenePath(3), true));
    Scene* loaded = manager.GetScene(3);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->GetName(), "Studio");
    EXPECT_EQ(loaded->GetHue(), -40);
    ASSERT_EQ(restored.size(), 3u);
    // Cameras and devices are put back before input streams, so the stream comes last here even
    // though its slot 2 lies before the camera's slot 31.
    EXPECT_EQ(restored[0].kind, SceneManager::SavedSource::Kind::CaptureDevice);
    EXPECT_EQ(restored[2].kind, SceneManager::SavedSource::Kind::InputStream);
    EXPECT_EQ(restored[2].streamId, 7);
    for (const auto& [z, before] : placed) {
        ASSERT_NE(loaded->GetLayout(z), nullptr) << z;
        const KETA::SourceParams after = loaded->GetLayout(z)->GetSourceParams();
        EXPECT_EQ(after.source, before.source) << z;
        EXPECT_EQ(after.orientation, before.orientation) << z;
        // The file keeps a placement as corners, while the target holds a position and a size.
        // Width and height are therefore worked out again by subtraction, and the doubles are
        // compared with a small tolerance.
        EXPECT_NEAR(after.target.x, before.target.x, 1e-12) << z;
        EXPECT_NEAR(after.target.y, before.target.y, 1e-12) << z;
        EXPECT_NEAR(after.target.width, before.target.width, 1e-12) << z;
        EXPECT_NEAR(after.target.height, before.target.height, 1e-12) << z;
    }
    EXPECT_FALSE(loaded->GetLayout(2)->IsVisible());
}

// The camera is left out for scene 0, although the same source at the same z-order is written as a
// USB camera for scene 3 in the round-trip test. The stream beside it shows that other sources are
// still saved.
TEST_F(SceneFileTest, TheDefaultScenesMakerCamerasAreNotSaved)
{
    ASSERT_TRUE(manager.CreateScene(0));
    const FrameModifier z31 = At(31);
    ASSERT_TRUE(manager.GetScene(0)->AddSource(&camera, &z31, true));
    ASSERT_TRUE(manager.GetScene(0)->AddSource(&stream, nullptr, true));
    ASSERT_TRUE(manager.SaveScene(0));
    const APICommand file = ReadSceneFile(0);
    EXPECT_EQ(file.cameras_size(), 0);
    ASSERT_EQ(file.input_streams_size(), 1);
    EXPECT_EQ(file.input_streams(0).frame_modifier().z_order(), 0);
}

TEST_F(SceneFileTest, ABadFileFailsItsLoadAndStaysInPlace)
{
    // A well-formed message without a scene entry: it parses, so it must be refused for its
    // content.
    APICommand noScene;
    noScene.set_command_type(APICommand::COMMAND_TYPE_UNSPECIFIED);
    APICommand tooMany;
    tooMany.add_scenes()->set_id(4);
    // 65 camera entries also parse without trouble; it is their number that makes the load give
    // up.
    for (int i = 0; i < 65; ++i)
        tooMany.add_cameras()->set_model_name("cam");
    struct Case {
        const char* name;
        std::string bytes;
        const char* logged;
    };
    const std::vector<Case> cases{
        {"zero bytes", "", "SceneManager::LoadScene: corrupt file detected"},
        {"not a message", "\xff\xff\xff\xff", "SceneManager::LoadScene: corrupt file detected"},
        {"no scene entry", Serialized(noScene), "SceneManager::LoadScene: corrupt file detected"},
        {"more sources than a scene holds", Serialized(tooMany),
            "SceneManager::LoadScene: corrupt file detected"},
        {"larger than 16 MiB", std::string((16u << 20) + 1, '\0'),
            "SceneManager::LoadScene: unable to read file "},
    };
    for (const Case& c : cases) {
        WriteBytes(ScenePath(4), c.bytes);
        NewLogTexts();
        EXPECT_FALSE(manager.LoadScene(4, ScenePath(4), false)) << c.name;
        // A refused load must not leave an empty scene in the slot. The next case uses the same id
        // and counts on finding it free.
        EXPECT_FALSE(manager.HasScene(4)) << c.name;
        const auto texts = NewLogTexts();
        // Compared as a prefix, because the line about the unreadable file goes on after the
        // quoted text. That line belongs to the last case, which is one byte over 16 MiB (16777217
        // bytes) and fails while being read, not while being parsed.
        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
            return t.rfind(c.logged, 0) == 0;
        })) << c.name;
        // An unchanged size shows that the load neither removed nor emptied the file, so its
        // contents stay available to the user.
        EXPECT_EQ(fs::file_size(ScenePath(4)), c.bytes.size()) << c.name;
    }
    EXPECT_TRUE(restored.empty());
}

TEST_F(SceneFileTest, MissingFilesAreNothingSavedExceptForTheDefaultScene)
{
    // With no files at all, loading everything succeeds and creates nothing. Asking for the
    // default scene by itself fails in the same situation, and leaves slot 0 empty.
    EXPECT_TRUE(manager.LoadScenes());
    std::list<Scene*> scenes;
    manager.GetScenes(&scenes);
    EXPECT_TRUE(scenes.empty());
    EXPECT_FALSE(manager.LoadDefaultScene());
    EXPECT_FALSE(manager.HasScene(0));
}

TEST_F(SceneFileTest, AFailedSaveKeepsTheOldFileAndSaysSo)
{
    GlobalSettings::SetLogLevel(1, false);
    ASSERT_TRUE(manager.CreateScene(6));
    ASSERT_TRUE(manager.SaveScene(6));
    const std::string before = qvxtest::ReadText(ScenePath(6));
    // The name alone takes 65536 bytes, far over the limit of 16384 set below, so the new file
    // cannot be written in full.
    manager.GetScene(6)->SetName(std::string(64 << 10, 'x'));
    {
        const FileSizeLimit limit(16 << 10);
        EXPECT_FALSE(manager.SaveScene(6));
        EXPECT_FALSE(manager.SaveScenes());
    }
    // The earlier contents must survive byte for byte, which rules out a save that writes straight
    // over the old file.
    EXPECT_EQ(qvxtest::ReadText(ScenePath(6)), before);
    const auto texts = NewLogTexts();
    // Both SaveScene and SaveScenes meet the error, so this line may come more than once. The line
    // naming scene 6 comes from SaveScenes and is expected exactly once.
    EXPECT_GE(CountOf(texts, "SceneManager::SaveScene: error opening file"), 1u);
    EXPECT_EQ(CountOf(texts, "SceneManager::SaveScenes: unable to save scene 6"), 1u);
}

TEST_F(SceneFileTest, SavingWhileHeadlessWritesNothingAndCountsAsDone)
{
    ASSERT_TRUE(manager.CreateScene(6));
    GlobalSettings::SetHeadlessMode(true);
    NewLogTexts();
    // Returns true although no file appears, so callers must not take success as proof that a file
    // exists.
    EXPECT_TRUE(manager.SaveScene(6));
    EXPECT_FALSE(fs::exists(ScenePath(6)));
    EXPECT_EQ(CountOf(NewLogTexts(), "SceneManager::SaveScene: saving not allowed in headless mode"), 1u);
}

TEST_F(SceneFileTest, OneLoadWaitsFiveSecondsInAllForSourcesWithoutASize)
{
    // A clock that moves only when the scene sleeps.
    auto now = std::make_shared<SceneTiming::Clock::time_point>();
    auto slept = std::make_shared<int32_t>(0);
    SceneTiming timing = SceneTiming::Real();
    timing.now = [now] { return *now; };
    // Sleeping moves the clock as well as the total. A wait that measures its deadline with now
    // would never end if the time stood still.
    timing.sleepMs = [now, slept](int32_t ms) {
        *now += std::chrono::milliseconds(ms);
        *slept += ms;
    };
    SceneManager waiting(timing, false);
    waiting.SetSourceRestorer([this, &waiting](Scene* scene, const SceneManager::SavedSource& saved) {
        restored.push_back(saved);
        // The file was read and its lock released before the sources are added.
        EXPECT_TRUE(waiting.SaveScene(5));
        // Never given a picture, so it has no size and AddSource has to wait. It lives only in
        // this callback, so the expected refusal also matters for lifetime: the scene must not
        // keep a pointer to it.
        TestFrameSource silent("8");
        EXPECT_FALSE(scene->AddSource(&silent, nullptr, true));
    });
    APICommand file;
    file.set_command_type(APICommand::COMMAND_TYPE_UNSPECIFIED);
    file.add_scenes()->set_id(5);
    for (int i = 0; i < 3; ++i)
        file.add_input_streams()->set_id(8 + i);
    WriteBytes(ScenePath(5), Serialized(file));
    EXPECT_TRUE(waiting.LoadScene(5, ScenePath(5), true));
    EXPECT_EQ(restored.size(), 3u);
    // Three sources without a size share one allowance: the sleeps add up to the constant once,
    // not three times.
    EXPECT_EQ(*slept, SceneManager::kLoadSourceWaitMs);

    // Loading every scene file waits once for all of them.
    WriteBytes(ScenePath(5), Serialized(file));
    // The restorer saved scene 5 before it had sources and so replaced its file, which is why that
    // file was just written again. The same message with id 6 then makes a second scene with three
    // more sources.
    file.mutable_scenes(0)->set_id(6);
    WriteBytes(ScenePath(6), Serialized(file));
    *slept = 0;
    waiting.DestroyAllScenes();
    EXPECT_TRUE(waiting.LoadScenes());
    // Three from the first load and three from each of the two files: 3 + 3 + 3 = 9. The total
    // slept is still one allowance, now shared by both scenes.
    EXPECT_EQ(restored.size(), 9u);
    EXPECT_EQ(*slept, SceneManager::kLoadSourceWaitMs);
}

// What a scene manager asks of its owner, recorded: the scenes let go of
// (and whether each was still there then) and the saved sources put back.
class RecordingOwner final : public ISceneManagerOwner {
public:
    void DetachStreamRequestsFromScene(int32_t sceneId) override
    {
        // Asks the manager back in the middle of its DestroyScene call and notes whether the scene
        // is still in its slot. Without a manager set, false is recorded.
        detached.emplace_back(
            sceneId, manager != nullptr && manager->HasScene(static_cast<uint32_t>(sceneId)));
    }
    void AddSavedCameraToScene(Scene* scene, const std::string& modelName, const std::string& serialNumber,
        const qvxapi::APIFrameModifier& apiModifier) override
    {
        Record(scene, "camera " + modelName + "/" + serialNumber, apiModifier);
    }
    void AddCaptureDeviceToScene(
        Scene* scene, const std::string& deviceId, const qvxapi::APIFrameModifier& apiModifier) override
    {
        Record(scene, "device " + deviceId, apiModifier);
    }
    void AddSavedInputStreamToScene(
        Scene* scene, int32_t id, const qvxapi::APIFrameModifier& apiModifier) override
    {
        Record(scene, "stream " + std::to_string(id), apiModifier);
    }

    // Set after construction, since the manager takes its owner in the constructor and the owner
    // must therefore exist first.
    SceneManager* manager = nullptr;
    std::vector<std::pair<int32_t, bool>> detached;
    // Each source put back: what it names, the z-order it was saved at and its scene's id.
    std::vector<std::tuple<std::string, int32_t, int32_t>> restored;

private:
    void Record(Scene* scene, const std::string& source, const qvxapi::APIFrameModifier& apiModifier)
    {
        // A null scene is recorded as id -1, so a wrong call shows up in the comparison instead of
        // crashing the test.
        restored.emplace_back(source, apiModifier.z_order(), scene != nullptr ? scene->GetSceneId() : -1);
    }
};

TEST_F(SceneManagerTest, DestroyingASceneLetsItsOwnersStreamRequestsGoFirst)
{
    // Declared before the manager and so destroyed after it, which keeps the owner alive for calls
    // made while the manager is torn down.
    RecordingOwner owner;
    SceneManager owned(qvxtest::FastTiming(), false, &owner);
    owner.manager = &owned;
    ASSERT_TRUE(owned.CreateScene(4));
    owned.DestroyScene(4);
    // One past the last valid id: the owner must hear nothing about it, so the list below holds a
    // single entry, for scene 4.
    owned.DestroyScene(SceneManager::kSceneCount);
    EXPECT_FALSE(owned.HasScene(4));
    EXPECT_EQ(owner.detached, (std::vector<std::pair<int32_t, bool>>{{4, true}}));
}

TEST_F(SceneManagerTest, ASceneFilesSourcesGoBackThroughTheOwner)
{
    APICommand file;
    file.set_command_type(APICommand::COMMAND_TYPE_UNSPECIFIED);
    file.add_scenes()->set_id(2);
    const auto addCamera
        = [&file](const char* model, const char* serial, APICamera::ConnectionType type, int z) {
              APICamera* camera = file.add_cameras();
              camera->set_model_name(model);
              camera->set_serial_number(serial);
              camera->set_connection_type(type);
              camera->mutable_frame_modifier()->set_z_order(z);
          };
    addCamera("Model", "Serial", APICamera::USB, 3);
    addCamera("cam-7", "cam-7", APICamera::CAPTURE_DEVICE, 5);
    auto* stream = file.add_input_streams();
    stream->set_id(7);
    stream->mutable_frame_modifier()->set_z_order(9);
    WriteBytes(ScenePath(2), Serialized(file));

    // Without an owner or a restorer nothing could put the sources back.
    EXPECT_FALSE(manager.LoadScene(2, ScenePath(2), true));
    EXPECT_FALSE(manager.HasScene(2));

    RecordingOwner owner;
    SceneManager owned(qvxtest::FastTiming(), false, &owner);
    ASSERT_TRUE(owned.LoadScene(2, ScenePath(2), true));
    EXPECT_TRUE(owned.HasScene(2));
    using Restored = std::tuple<std::string, int32_t, int32_t>;
    // Cameras come before streams, each with its saved z-order and scene id 2. The connection type
    // decides the call: the USB entry passes model and serial number, the capture device a single
    // id.
    EXPECT_EQ(owner.restored,
        (std::vector<Restored>{{"camera Model/Serial", 3, 2}, {"device cam-7", 5, 2}, {"stream 7", 9, 2}}));
}

} // namespace
