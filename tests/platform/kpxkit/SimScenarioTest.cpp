/*
 * Checks how a scenario file sets up the simulator, both through SDK start and by calling the
 * parser directly. The start tests write a text file, name it in an environment variable and
 * initialize the SDK, which reads it at that moment, so the variable has to be set first. The
 * parser tests need neither the SDK nor the variable; they look at the refusal and its error text.
 */
#include "platform/kpxkit/SimScenario.h"
#include "platform/kpxkit/KPXKIT.h"
#include "platform/kpxkit/SimControl.h"
#include "tests/platform/kpxkit/KpxTestSupport.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using kpxsim::Scenario;
using kpxsim::SimControl;
using kpxsim::SimScenario;

namespace {

// The temporary stream is closed at the end of its statement, so the file is complete when the
// path is returned. The name is fixed, so each call replaces the scenario written before.
std::string WriteScenario(const std::string& text)
{
    const std::string path = qvxtest::DataHome() + "/scenario.textproto";
    std::ofstream(path) << text;
    return path;
}

class SimScenarioStart : public testing::Test {
protected:
    void TearDown() override
    {
        SimControl::Reset();
        // The environment belongs to the process: a variable left set would feed this test's
        // scenario to the next KpxInitializeSDK.
        unsetenv(SimScenario::kEnvironmentVariable);
    }
};

} // namespace

TEST_F(SimScenarioStart, NoScenarioMeansNoCamera)
{
    // Clears a value that may have come from the environment the tests were started in.
    unsetenv(SimScenario::kEnvironmentVariable);
    ASSERT_EQ(KpxInitializeSDK(), KPX_ERR_OK);
    EXPECT_TRUE(kpxtest::ListCameras().empty());
}

TEST_F(SimScenarioStart, CamerasOfTheScenarioArePresentAtStartInItsOrder)
{
    const std::string path = WriteScenario(R"(
        cameras { model_name: "Movrin R8" serial_number: "A1" }
        cameras {
          model_name: "Movrin Pivra Q1" serial_number: "B2" sub_type: 2
          frame_width: 640 frame_height: 360 frame_rate: 0
        }
        journal_live_view: true
    )");
    setenv(SimScenario::kEnvironmentVariable, path.c_str(), 1);
    ASSERT_EQ(KpxInitializeSDK(), KPX_ERR_OK);

    const auto refs = kpxtest::ListCameras();
    ASSERT_EQ(refs.size(), 2u);
    KpxDeviceInfo info;
    ASSERT_EQ(KpxGetDeviceInfo(refs[1], &info), KPX_ERR_OK);
    EXPECT_STREQ(info.deviceDescription, "Movrin Pivra Q1");
    EXPECT_EQ(info.deviceSubType, 2u);
    const auto states = SimControl::Cameras();
    // The first camera names no frame settings and shows the defaults, 1024 wide at 30 frames a
    // second. The second shows that an explicit rate of 0 is kept and not replaced by the default.
    EXPECT_EQ(states.at(0).frame_width(), 1024u);
    EXPECT_EQ(states.at(0).frame_rate(), 30u);
    EXPECT_EQ(states.at(1).frame_width(), 640u);
    EXPECT_EQ(states.at(1).frame_rate(), 0u);

    std::vector<uint8_t> jpeg;
    KpxOpenSession(refs[0]);
    // The result is ignored, since live view was never switched on. The call has to appear in the
    // journal all the same.
    kpxtest::DownloadOnce(refs[0], &jpeg);
    EXPECT_EQ(SimControl::Journal("KpxDownloadEvfImage").size(), 1u);
}

TEST_F(SimScenarioStart, ScenarioFailureMakesInitializeFail)
{
    const std::string path = WriteScenario(R"(failures { call: "KpxInitializeSDK" code: 2 })");
    setenv(SimScenario::kEnvironmentVariable, path.c_str(), 1);
    // The failure's code 2 comes back as the result of the very call that loads the scenario, so
    // failures are in force before initialization ends.
    EXPECT_EQ(KpxInitializeSDK(), KPX_ERR_INTERNAL_ERROR);
}

TEST_F(SimScenarioStart, BadScenarioFileFailsInitialize)
{
    // The text stops in the middle of a field, so it cannot be parsed.
    const std::string path = WriteScenario("cameras { model_name: ");
    setenv(SimScenario::kEnvironmentVariable, path.c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(KpxInitializeSDK(), KPX_ERR_INTERNAL_ERROR);
    const std::string said = testing::internal::GetCapturedStderr();
    // The error code does not say which file was at fault, so the message on stderr must contain
    // its path.
    EXPECT_NE(said.find(path), std::string::npos) << said;
    KpxCameraListRef list = nullptr;
    // A failed start leaves the SDK uninitialized; later calls are refused instead of finding an
    // empty camera list.
    EXPECT_EQ(KpxGetCameraList(&list), KPX_ERR_NOT_INITIALIZED);
}

TEST(SimScenario, BadScenariosAreRefusedWithTheirReason)
{
    struct Case {
        const char* text;
        const char* reason;
    };
    // Each text is paired with a word its error must contain, so a refusal for some other reason
    // fails the case. In the serial number with \\n, C++ leaves a backslash and an n, which the
    // text format then reads as a newline, a character that is not printable.
    const Case cases[] = {
        {"cameras { model_name: \"X\" ", "line 1"},
        {"cameras { colour: 3 }", "colour"},
        {"cameras { serial_number: \"A\" }", "model_name"},
        {"cameras { model_name: \"X\" serial_number: \"A\" }\ncameras { model_name: \"Y\" serial_number: "
         "\"A\" }",
            "used twice"},
        {"cameras { model_name: \"X\" serial_number: \"A\\n\" }", "printable"},
        {"cameras { model_name: \"X\" serial_number: \"A\" frame_width: 100000 }", "frame size"},
        {"cameras { model_name: \"X\" serial_number: \"A\" frame_rate: 500 }", "frame rate"},
        {"cameras { model_name: \"X\" serial_number: \"A\" properties { id: 0x405 type: 2 } }", "type"},
        {"cameras { model_name: \"X\" serial_number: \"A\" properties { id: 0x405 value: -1 } }", "value"},
        {"cameras { model_name: \"X\" serial_number: \"A\" properties { id: 0x15 text: \"B\" } }", "0x15"},
        {"failures { call: \"KpxFly\" code: 2 }", "KpxFly"},
        {"failures { call: \"KpxOpenSession\" }", "code"},
    };
    for (const Case& c : cases) {
        Scenario scenario;
        std::string error;
        EXPECT_FALSE(SimScenario::Parse(c.text, "here", &scenario, &error)) << c.text;
        // rfind with position 0 can match only at the start, so this demands that the error begins
        // with the source name passed to Parse.
        EXPECT_EQ(error.rfind("here: ", 0), 0u) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << " -> " << error;
    }
}

TEST(SimScenario, UnreadableAndOversizedFilesAreRefused)
{
    Scenario scenario;
    std::string error;
    EXPECT_FALSE(SimScenario::Load(qvxtest::DataHome() + "/missing", &scenario, &error));
    EXPECT_NE(error.find("cannot be read"), std::string::npos) << error;

    EXPECT_FALSE(SimScenario::Load(
        WriteScenario(std::string(SimScenario::kMaxFileBytes + 1, ' ')), &scenario, &error));
    EXPECT_NE(error.find("larger"), std::string::npos) << error;
}

TEST(SimScenario, ShippedOneCameraScenarioLoads)
{
    Scenario scenario;
    std::string error;
    // QVX_SOURCE_DIR is a string literal that the compiler joins to the path, so the file is found
    // whatever the working directory is.
    ASSERT_TRUE(SimScenario::Load(QVX_SOURCE_DIR "/scripts/sim/one-usb-camera.textproto", &scenario, &error))
        << error;
    ASSERT_EQ(scenario.cameras_size(), 1);
    // Tests for presence, not value: the file must leave sub_type out altogether, and an explicit
    // 0 would fail.
    EXPECT_FALSE(scenario.cameras(0).has_sub_type());
}
