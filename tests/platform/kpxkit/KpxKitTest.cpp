/*
 * Exercises the simulated camera SDK from both ends: the C calls a host program makes, and
 * SimControl, which plugs in cameras, changes their state, injects failures and reads the journal
 * of calls. The KpxKit fixture initializes the SDK before each test and resets the simulation
 * afterwards; the header and life tests do without it. Handlers run on a thread of the SDK and
 * record what they saw in a context object, so a test waits on an atomic there before it checks
 * the rest. To show that an event did not come, tests rely on events arriving in order and wait
 * for a later one.
 */
#include "platform/kpxkit/KPXKIT.h"
#include "platform/kpxkit/SimControl.h"
#include "tests/platform/kpxkit/KpxTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <tuple>

using kpxsim::SimControl;
using kpxtest::GetWord;
using kpxtest::ListCameras;
using kpxtest::SetWord;
using kpxtest::WaitUntil;

// Both are compiled as C, so their results show the record sizes a C compiler arrives at. The C
// linkage here lets the names match at link time.
extern "C" size_t KpxTestPropertyDescSizeInC(void);
extern "C" size_t KpxTestDeviceInfoSizeInC(void);

namespace {

// What the handlers of these tests saw.
struct Heard {
    // The tests wait on this counter. The handlers raise it last, so whoever sees the new count
    // also sees the other fields of that event.
    std::atomic<int> calls{0};
    std::atomic<uint32_t> event{0};
    std::atomic<uint32_t> property{0};
    std::atomic<bool> onCallerThread{false};
    // Taken when the object is constructed, which therefore has to happen on the thread that makes
    // the SDK calls.
    std::thread::id caller = std::this_thread::get_id();
};

// The context must outlive the attachment, since the handler writes through it from the SDK's
// thread. Only the latest event is kept: a test that expects several has to wait for each count in
// turn.
KpxError OnProperty(KpxPropertyEvent event, KpxPropertyID property, uint32_t, void* context)
{
    auto* heard = static_cast<Heard*>(context);
    heard->event = event;
    heard->property = property;
    heard->onCallerThread = std::this_thread::get_id() == heard->caller;
    ++heard->calls;
    return KPX_ERR_OK;
}

KpxError OnState(KpxStateEvent event, uint32_t, void* context)
{
    auto* heard = static_cast<Heard*>(context);
    heard->event = event;
    heard->onCallerThread = std::this_thread::get_id() == heard->caller;
    ++heard->calls;
    return KPX_ERR_OK;
}

// This callback is told neither event nor camera, so only the thread and the count can be checked.
KpxError OnAdded(void* context)
{
    auto* heard = static_cast<Heard*>(context);
    heard->onCallerThread = std::this_thread::get_id() == heard->caller;
    ++heard->calls;
    return KPX_ERR_OK;
}

class KpxKit : public testing::Test {
protected:
    // A failed ASSERT in SetUp makes googletest skip the test body, so no test runs on an SDK that
    // is not initialized.
    void SetUp() override { ASSERT_EQ(KpxInitializeSDK(), KPX_ERR_OK); }
    // Runs after a failed test as well, so cameras, failure rules and handlers left by an early
    // return are not carried into the next one.
    void TearDown() override { SimControl::Reset(); }

    // Plugs a USB camera and returns its ref (the newest in the list).
    KpxCameraRef Plug(const std::string& serial, const std::string& model = "Movrin R8")
    {
        // A refused plug is recorded as a failure but does not stop the helper, which then returns
        // the last camera already listed, or null if there is none.
        EXPECT_TRUE(SimControl::Plug(SimControl::UsbCamera(model, serial)));
        const auto refs = ListCameras();
        return refs.empty() ? nullptr : refs.back();
    }

    KpxCameraRef PlugAndOpen(const std::string& serial, const std::string& model = "Movrin R8")
    {
        const KpxCameraRef camera = Plug(serial, model);
        // A session that does not open fails the test, yet the ref is still returned.
        EXPECT_EQ(KpxOpenSession(camera), KPX_ERR_OK);
        return camera;
    }

    // Events arrive in order: once a state event sent now has reached a
    // camera of the fixture's own, every callback queued before it has run.
    bool Flush()
    {
        // The extra camera is plugged in on the first call and kept for later ones, so from then
        // on ListCameras holds one camera more. It uses a state event because those arrive without
        // an open session, which property events need.
        if (flushCamera == nullptr) {
            flushCamera = Plug("FLUSH");
            KpxSetCameraStateEventHandler(flushCamera, kKpxStateEvent_All, OnState, &flushHeard);
        }
        // Read before sending, so that an earlier flush cannot satisfy the wait: with one event
        // already heard, only the second ends it.
        const int before = flushHeard.calls;
        return SimControl::SendStateEvent("FLUSH", kKpxStateEvent_WillSoonShutDown)
            && WaitUntil([&] { return flushHeard.calls > before; });
    }

private:
    KpxCameraRef flushCamera = nullptr;
    // A member and not a local of Flush, because the handler stays attached after Flush returns.
    Heard flushHeard;
};

} // namespace

TEST(KpxKitHeader, RecordsHaveTheSizesTheServiceReadsInCAndCpp)
{
    EXPECT_EQ(sizeof(KpxPropertyDesc), 524u);
    EXPECT_EQ(KpxTestPropertyDescSizeInC(), sizeof(KpxPropertyDesc));
    // The sizes alone would not notice fields that changed places. Offsets 256 and 512 leave
    // deviceDescription 256 bytes, terminator included.
    EXPECT_EQ(offsetof(KpxDeviceInfo, deviceDescription), 256u);
    EXPECT_EQ(offsetof(KpxDeviceInfo, deviceSubType), 512u);
    EXPECT_EQ(KpxTestDeviceInfoSizeInC(), sizeof(KpxDeviceInfo));
}

// Uses no fixture, as its SetUp would initialize the SDK. The control side depends on
// initialization too: Plug is refused as well.
TEST(KpxKitLife, CallsBeforeInitializeAnswerNotInitialized)
{
    KpxCameraListRef list = nullptr;
    EXPECT_EQ(KpxGetCameraList(&list), KPX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(KpxTerminateSDK(), KPX_ERR_NOT_INITIALIZED);
    EXPECT_FALSE(SimControl::Plug(SimControl::UsbCamera("Movrin R8", "A1")));
}

TEST(KpxKitLife, InjectedFailureMakesInitializeFailUntilCleared)
{
    // A rule can be set before the SDK is initialized. Given no count, it holds until
    // ClearFailures.
    ASSERT_TRUE(SimControl::FailCall("KpxInitializeSDK", KPX_ERR_INTERNAL_ERROR));
    EXPECT_EQ(KpxInitializeSDK(), KPX_ERR_INTERNAL_ERROR);
    KpxCameraListRef list = nullptr;
    // The failed attempt must leave the SDK uninitialized, not half started.
    EXPECT_EQ(KpxGetCameraList(&list), KPX_ERR_NOT_INITIALIZED);
    SimControl::ClearFailures();
    EXPECT_EQ(KpxInitializeSDK(), KPX_ERR_OK);
    // Without the fixture's TearDown the test has to reset for itself, or the next one would find
    // the SDK initialized.
    SimControl::Reset();
}

TEST_F(KpxKit, CameraRefStaysWhileConnectedAndIsNewAfterReplug)
{
    const KpxCameraRef a = Plug("A1");
    const KpxCameraRef b = Plug("B2");
    // Listed twice on purpose: a second listing must give the same refs in the same order, not new
    // ones for the same cameras.
    EXPECT_EQ(ListCameras(), (std::vector<KpxCameraRef>{a, b}));
    EXPECT_EQ(ListCameras(), (std::vector<KpxCameraRef>{a, b}));

    ASSERT_TRUE(SimControl::Unplug("A1"));
    EXPECT_EQ(ListCameras(), (std::vector<KpxCameraRef>{b}));
    KpxDeviceInfo info;
    EXPECT_EQ(KpxGetDeviceInfo(a, &info), KPX_ERR_DEVICE_NOT_FOUND);

    // The same serial number comes back under a new ref at the end of the list. The old ref stays
    // dead, so a host still holding it gets DEVICE_NOT_FOUND and not the answers of the new
    // connection.
    const KpxCameraRef again = Plug("A1");
    EXPECT_NE(again, a);
    EXPECT_EQ(ListCameras(), (std::vector<KpxCameraRef>{b, again}));
    EXPECT_EQ(KpxGetDeviceInfo(a, &info), KPX_ERR_DEVICE_NOT_FOUND);
    EXPECT_EQ(KpxGetDeviceInfo(again, &info), KPX_ERR_OK);
}

TEST_F(KpxKit, RefusesSecondCameraWithTheSameSerial)
{
    Plug("A1");
    std::string error;
    EXPECT_FALSE(SimControl::Plug(SimControl::UsbCamera("Movrin R8", "A1"), &error));
    EXPECT_NE(error.find("already plugged in"), std::string::npos) << error;
}

TEST_F(KpxKit, RefusesMadeUpRefsAndNullOutputs)
{
    const KpxCameraRef camera = PlugAndOpen("A1");
    // An address the SDK never handed out. It has to be refused without being followed, and with
    // another code than a ref that was once valid, which gives DEVICE_NOT_FOUND.
    const auto madeUp = reinterpret_cast<KpxCameraRef>(uintptr_t{0xDEAD0000});
    KpxDeviceInfo info;
    int32_t count = 0;
    EXPECT_EQ(KpxGetDeviceInfo(madeUp, &info), KPX_ERR_INVALID_HANDLE);
    EXPECT_EQ(KpxGetDeviceInfo(nullptr, &info), KPX_ERR_INVALID_HANDLE);
    // A real camera ref in the wrong role: it is no list to count, and it is not the host's to
    // release.
    EXPECT_EQ(KpxGetChildCount(camera, &count), KPX_ERR_INVALID_HANDLE);
    EXPECT_EQ(KpxRelease(camera), KPX_ERR_INVALID_HANDLE);
    EXPECT_EQ(KpxGetDeviceInfo(camera, nullptr), KPX_ERR_INVALID_POINTER);
    EXPECT_EQ(KpxGetPropertyData(camera, kKpxPropID_Av, 0, 4, nullptr), KPX_ERR_INVALID_POINTER);
    EXPECT_EQ(KpxGetCameraList(nullptr), KPX_ERR_INVALID_POINTER);

    KpxCameraListRef list = nullptr;
    ASSERT_EQ(KpxGetCameraList(&list), KPX_ERR_OK);
    KpxBaseRef child = nullptr;
    // One camera is plugged in, so 0 is the sole valid index and 1 is the first one past the end.
    EXPECT_EQ(KpxGetChildAtIndex(list, 1, &child), KPX_ERR_INVALID_INDEX);
    EXPECT_EQ(KpxGetChildAtIndex(list, -1, &child), KPX_ERR_INVALID_INDEX);
    EXPECT_EQ(KpxRelease(list), KPX_ERR_OK);
    // The first release ends the list ref. Using it again must give an error code and not touch
    // freed memory.
    EXPECT_EQ(KpxRelease(list), KPX_ERR_INVALID_HANDLE);
    EXPECT_EQ(KpxGetChildCount(list, &count), KPX_ERR_INVALID_HANDLE);
}

TEST_F(KpxKit, DeviceInfoGivesModelAndSubTypeWithoutSession)
{
    auto wireless = SimControl::UsbCamera("Movrin Pivra Q1", "W1");
    // Overrides the sub type of a camera otherwise set up as a USB one, so that the two cameras
    // differ in what they report.
    wireless.set_sub_type(2);
    ASSERT_TRUE(SimControl::Plug(wireless));
    const KpxCameraRef usb = Plug("U1", "Movrin R8");
    const auto refs = ListCameras();
    ASSERT_EQ(refs.size(), 2u);

    KpxDeviceInfo info;
    // The list keeps the order of plugging in, so the wireless camera is at 0. Neither camera has
    // a session open.
    ASSERT_EQ(KpxGetDeviceInfo(refs[0], &info), KPX_ERR_OK);
    EXPECT_STREQ(info.deviceDescription, "Movrin Pivra Q1");
    EXPECT_EQ(info.deviceSubType, 2u);
    ASSERT_EQ(KpxGetDeviceInfo(usb, &info), KPX_ERR_OK);
    EXPECT_STREQ(info.deviceDescription, "Movrin R8");
    EXPECT_EQ(info.deviceSubType, kKpxDeviceSubType_Usb);
}

TEST_F(KpxKit, PropertyCommandAndLiveViewCallsNeedAnOpenSession)
{
    const KpxCameraRef camera = Plug("A1");
    // Makes the seven calls in the order written, since a braced list is evaluated from left to
    // right. KpxCloseSession must stay last: earlier in the list it would make the calls after it
    // fail even with a session open.
    const auto everyCall = [camera] {
        KpxDataType type;
        uint32_t size;
        int32_t value = 0;
        KpxPropertyDesc desc;
        std::vector<uint8_t> jpeg;
        return std::vector<KpxError>{
            KpxGetPropertySize(camera, kKpxPropID_Av, 0, &type, &size),
            GetWord(camera, kKpxPropID_Av, &value),
            SetWord(camera, kKpxPropID_Av, 0x30),
            KpxGetPropertyDesc(camera, kKpxPropID_Av, &desc),
            KpxSendCommand(camera, kKpxCameraCommand_ExtendShutdownTimer, 0),
            kpxtest::DownloadOnce(camera, &jpeg),
            KpxCloseSession(camera),
        };
    };
    // One entry for each call in everyCall; a call added there needs one here and in the list for
    // the open session.
    const std::vector<KpxError> notOpen(7, KPX_ERR_SESSION_NOT_OPEN);
    EXPECT_EQ(everyCall(), notOpen);

    ASSERT_EQ(KpxOpenSession(camera), KPX_ERR_OK);
    const auto open = everyCall();
    // With a session open only live view, which is off, has nothing yet.
    EXPECT_EQ(open,
        (std::vector<KpxError>{KPX_ERR_OK, KPX_ERR_OK, KPX_ERR_OK, KPX_ERR_OK, KPX_ERR_OK,
            KPX_ERR_OBJECT_NOTREADY, KPX_ERR_OK}));
    // The last call closed the session again.
    EXPECT_EQ(everyCall(), notOpen);
}

TEST_F(KpxKit, PropertiesHaveTypesSizesValuesAndDescriptions)
{
    const KpxCameraRef camera = PlugAndOpen("SN12345");

    KpxDataType type = 0;
    uint32_t size = 0;
    ASSERT_EQ(KpxGetPropertySize(camera, kKpxPropID_SerialNumber, 0, &type, &size), KPX_ERR_OK);
    EXPECT_EQ(type, kKpxDataType_String);
    // Seven characters and the terminating zero, which the reported size includes; the buffer
    // below is sized to match.
    ASSERT_EQ(size, 8u);
    char serial[8];
    ASSERT_EQ(KpxGetPropertyData(camera, kKpxPropID_SerialNumber, 0, size, serial), KPX_ERR_OK);
    EXPECT_STREQ(serial, "SN12345");

    // The settings a host offers for choice: each must be one 32-bit number and come with at least
    // one described value, and no more than the description has room for.
    for (KpxPropertyID setting : {kKpxPropID_PictureStyle, kKpxPropID_ISOSpeed, kKpxPropID_Av, kKpxPropID_Tv,
             kKpxPropID_ExposureCompensation, kKpxPropID_WhiteBalance, kKpxPropID_ColorTemperature,
             kKpxPropID_Zoom}) {
        ASSERT_EQ(KpxGetPropertySize(camera, setting, 0, &type, &size), KPX_ERR_OK) << setting;
        EXPECT_TRUE(type == kKpxDataType_Int32 || type == kKpxDataType_UInt32) << setting;
        EXPECT_EQ(size, 4u) << setting;
        KpxPropertyDesc desc;
        ASSERT_EQ(KpxGetPropertyDesc(camera, setting, &desc), KPX_ERR_OK) << setting;
        EXPECT_GT(desc.count, 0) << setting;
        EXPECT_LE(desc.count, kKpxPropertyDescMaxValues) << setting;
    }

    KpxPropertyDesc av;
    ASSERT_EQ(KpxGetPropertyDesc(camera, kKpxPropID_Av, &av), KPX_ERR_OK);
    // Takes a value from the description itself, so the write shows that what is described is also
    // accepted. The index needs a count above zero, which the loop has checked for Av.
    const int32_t allowed = av.values[av.count - 1];
    EXPECT_EQ(SetWord(camera, kKpxPropID_Av, allowed), KPX_ERR_OK);
    int32_t value = 0;
    ASSERT_EQ(GetWord(camera, kKpxPropID_Av, &value), KPX_ERR_OK);
    EXPECT_EQ(value, allowed);

    // The clock takes two lengths: seven words, 28 bytes, and the single word written next.
    uint32_t clock[7] = {2024, 5, 17, 12, 30, 0, 0};
    EXPECT_EQ(KpxSetPropertyData(camera, kKpxPropID_UTCTime, 0, sizeof clock, clock), KPX_ERR_OK);
    EXPECT_EQ(SetWord(camera, kKpxPropID_UTCTime, 0), KPX_ERR_OK);
    EXPECT_EQ(SetWord(camera, kKpxPropID_TimeZone, 60), KPX_ERR_OK);
}

TEST_F(KpxKit, RefusesWritesTheCameraWouldRefuse)
{
    const KpxCameraRef camera = PlugAndOpen("A1");
    struct Case {
        const char* what;
        KpxPropertyID property;
        int32_t value;
        uint32_t size;
        KpxError expected;
    };
    // Each refused row has one thing wrong. The short write, for example, uses 0x30, a value Av
    // accepts at full length, so only the size of 2 can be the cause. The zoom rows bracket the
    // range: 9 is taken, 10 and -1 are not.
    const Case cases[] = {
        {"av not in its description", kKpxPropID_Av, 0x31, 4, KPX_ERR_INVALID_PARAMETER},
        {"last zoom position", kKpxPropID_Zoom, 9, 4, KPX_ERR_OK},
        {"zoom past its positions", kKpxPropID_Zoom, 10, 4, KPX_ERR_INVALID_PARAMETER},
        {"negative zoom", kKpxPropID_Zoom, -1, 4, KPX_ERR_INVALID_PARAMETER},
        {"recording on", kKpxPropID_Record, 4, 4, KPX_ERR_OK},
        {"recording value unknown", kKpxPropID_Record, 3, 4, KPX_ERR_INVALID_PARAMETER},
        {"serial number is read only", kKpxPropID_SerialNumber, 0, 4, KPX_ERR_PROPERTY_READ_ONLY},
        {"property the camera lacks", kKpxPropID_LensBarrel, 1, 4, KPX_ERR_NOT_SUPPORTED},
        {"short write", kKpxPropID_Av, 0x30, 2, KPX_ERR_INVALID_LENGTH},
        {"clock of 8 bytes", kKpxPropID_UTCTime, 0, 8, KPX_ERR_INVALID_LENGTH},
    };
    for (const Case& c : cases) {
        // Two words, so that the row with a size of 8 does not make the SDK read past the array.
        int32_t data[2] = {c.value, 0};
        EXPECT_EQ(KpxSetPropertyData(camera, c.property, 0, c.size, data), c.expected) << c.what;
    }
    // Reading is as strict as writing: a buffer too small for the clock gets an error and not a
    // cut-off value.
    int32_t small = 0;
    EXPECT_EQ(KpxGetPropertyData(camera, kKpxPropID_UTCTime, 0, 4, &small), KPX_ERR_INVALID_LENGTH);
    KpxPropertyDesc desc;
    EXPECT_EQ(KpxGetPropertyDesc(camera, kKpxPropID_LensBarrel, &desc), KPX_ERR_NOT_SUPPORTED);
}

TEST_F(KpxKit, ScenarioPropertiesOverrideAndRemoveDefaults)
{
    auto wanted = SimControl::UsbCamera("Movrin R8", "A1");
    // An entry whose id the camera has by default replaces that property, its allowed values
    // included: the description then holds just 100 and 200.
    auto* iso = wanted.add_properties();
    iso->set_id(kKpxPropID_ISOSpeed);
    iso->set_value(100);
    iso->add_allowed(100);
    iso->add_allowed(200);
    wanted.add_missing_properties(kKpxPropID_PictureStyle);
    ASSERT_TRUE(SimControl::Plug(wanted));
    const KpxCameraRef camera = ListCameras().at(0);
    ASSERT_EQ(KpxOpenSession(camera), KPX_ERR_OK);

    int32_t value = 0;
    ASSERT_EQ(GetWord(camera, kKpxPropID_ISOSpeed, &value), KPX_ERR_OK);
    EXPECT_EQ(value, 100);
    KpxPropertyDesc desc;
    ASSERT_EQ(KpxGetPropertyDesc(camera, kKpxPropID_ISOSpeed, &desc), KPX_ERR_OK);
    EXPECT_EQ(desc.count, 2);
    EXPECT_EQ(KpxGetPropertyDesc(camera, kKpxPropID_PictureStyle, &desc), KPX_ERR_NOT_SUPPORTED);

    auto tooMany = SimControl::UsbCamera("Movrin R8", "B2");
    auto* av = tooMany.add_properties();
    av->set_id(kKpxPropID_Av);
    // Runs from 0 to 128, which is 129 values and one more than a description can hold. The plug
    // is refused as a whole and the error names the limit.
    for (int i = 0; i < 129; ++i)
        av->add_allowed(i);
    std::string error;
    EXPECT_FALSE(SimControl::Plug(tooMany, &error));
    EXPECT_NE(error.find("128"), std::string::npos) << error;
}

TEST_F(KpxKit, RawPropertiesAndNamesAreReportedAsGiven)
{
    // A1 remains the serial number by which SimControl finds the camera, while the property
    // reports the 300 characters set below.
    auto wanted = SimControl::UsbCamera("Movrin R8", "A1");
    // The byte 0xff is not valid UTF-8 and must come through unchanged. The space after it also
    // ends the hex escape, which would otherwise take in further hex digits.
    wanted.set_reported_model_name("Movrin \xff R8");
    wanted.set_reported_serial_number(std::string(300, 'x'));
    auto* wide = wanted.add_properties();
    wide->set_id(kKpxPropID_Av);
    // Eight bytes where the default Av has four, with no type given.
    wide->set_data(std::string(8, '\x30'));
    auto* odd = wanted.add_properties();
    odd->set_id(0x2000);
    odd->set_type(77);
    odd->set_data("abc");
    ASSERT_TRUE(SimControl::Plug(wanted));
    const KpxCameraRef camera = ListCameras().at(0);
    KpxDeviceInfo info;
    ASSERT_EQ(KpxGetDeviceInfo(camera, &info), KPX_ERR_OK);
    EXPECT_STREQ(info.deviceDescription, "Movrin \xff R8");
    ASSERT_EQ(KpxOpenSession(camera), KPX_ERR_OK);

    // The string counts its terminator, 300 + 1 = 301. Raw data gets none: "abc" stays at 3 bytes
    // and keeps its given type 77.
    const std::tuple<KpxPropertyID, KpxDataType, uint32_t> expected[]
        = {{kKpxPropID_SerialNumber, kKpxDataType_String, 301}, {kKpxPropID_Av, 9, 8}, {0x2000, 77, 3}};
    for (const auto& [property, type, size] : expected) {
        KpxDataType reportedType = 0;
        uint32_t reportedSize = 0;
        ASSERT_EQ(KpxGetPropertySize(camera, property, 0, &reportedType, &reportedSize), KPX_ERR_OK);
        EXPECT_EQ(reportedType, type) << property;
        EXPECT_EQ(reportedSize, size) << property;
    }
    char bytes[8] = {};
    // A host that takes Av for a 4-byte word gets an error, not the first half of the data.
    EXPECT_EQ(KpxGetPropertyData(camera, kKpxPropID_Av, 0, 4, bytes), KPX_ERR_INVALID_LENGTH);
    EXPECT_EQ(KpxGetPropertyData(camera, kKpxPropID_Av, 0, 8, bytes), KPX_ERR_OK);
    EXPECT_EQ(bytes[7], '\x30');
    // Raw bytes are not a number to change from the camera side.
    EXPECT_FALSE(SimControl::ChangeProperty("A1", kKpxPropID_Av, 1));

    auto zero = SimControl::UsbCamera("Movrin R8", "B2");
    // The explicit length 3 keeps the zero byte in the name. A C string would end there, so such a
    // name cannot be reported as given and the plug is refused.
    zero.set_reported_model_name(std::string("a\0b", 3));
    EXPECT_FALSE(SimControl::Plug(zero));
}

TEST_F(KpxKit, CallbacksRunOnTheSdkThreadAndMayCallTheSdk)
{
    const KpxCameraRef camera = PlugAndOpen("A1");
    // Both start values are ones the test does not accept: valueRead at -1 marks that nothing was
    // read yet, and onCallerThread at true fails the test unless the handler clears it.
    struct Context {
        KpxCameraRef camera;
        std::thread::id caller = std::this_thread::get_id();
        std::atomic<bool> onCallerThread{true};
        std::atomic<int32_t> valueRead{-1};
    } context{camera};
    // The lambda captures nothing, so it converts to the plain function pointer the SDK takes; its
    // state comes through the context. Reading a property from in here would hang if the SDK held
    // a lock of its own during callbacks, and the wait below would then run out.
    const auto handler = [](KpxPropertyEvent, KpxPropertyID, uint32_t, void* raw) -> KpxError {
        auto* c = static_cast<Context*>(raw);
        c->onCallerThread = std::this_thread::get_id() == c->caller;
        int32_t value = 0;
        if (GetWord(c->camera, kKpxPropID_EvfOutputDevice, &value) == KPX_ERR_OK)
            c->valueRead = value;
        return KPX_ERR_OK;
    };
    ASSERT_EQ(KpxSetPropertyEventHandler(camera, kKpxPropertyEvent_All, handler, &context), KPX_ERR_OK);
    ASSERT_EQ(SetWord(camera, kKpxPropID_EvfOutputDevice, kKpxEvfOutput_Full), KPX_ERR_OK);
    ASSERT_TRUE(WaitUntil([&] { return context.valueRead != -1; }));
    EXPECT_EQ(context.valueRead, static_cast<int32_t>(kKpxEvfOutput_Full));
    EXPECT_FALSE(context.onCallerThread);
    // A null context detaches the handler. This has to happen before the function returns, because
    // context is a local the SDK would otherwise still point to.
    KpxSetPropertyEventHandler(camera, kKpxPropertyEvent_All, handler, nullptr);
}

TEST_F(KpxKit, PropertyEventsTellOfChangesOnlyWhileASessionIsOpen)
{
    const KpxCameraRef camera = PlugAndOpen("A1");
    Heard heard;
    ASSERT_EQ(KpxSetPropertyEventHandler(camera, kKpxPropertyEvent_All, OnProperty, &heard), KPX_ERR_OK);

    ASSERT_TRUE(SimControl::ChangeProperty("A1", kKpxPropID_Av, 0x38));
    ASSERT_TRUE(WaitUntil([&] { return heard.calls == 1; }));
    EXPECT_EQ(heard.event, kKpxPropertyEvent_PropertyChanged);
    EXPECT_EQ(heard.property, kKpxPropID_Av);

    // Writing the value it already has is no change; a new one is.
    EXPECT_EQ(SetWord(camera, kKpxPropID_Av, 0x38), KPX_ERR_OK);
    // The Tv write makes the silence before it testable: had the unchanged Av write raised an
    // event, that one would have arrived first as the second call, and the wait for Tv would not
    // hold.
    EXPECT_EQ(SetWord(camera, kKpxPropID_Tv, 0x70), KPX_ERR_OK);
    ASSERT_TRUE(WaitUntil([&] { return heard.calls == 2; }));
    EXPECT_EQ(heard.property, kKpxPropID_Tv);

    ASSERT_EQ(KpxCloseSession(camera), KPX_ERR_OK);
    // Changed while no session is open: the camera takes the value, as the read of 0x40 below
    // shows, but no event is sent, not even after reopening. The third event is therefore the one
    // for Tv.
    ASSERT_TRUE(SimControl::ChangeProperty("A1", kKpxPropID_Av, 0x40));
    ASSERT_EQ(KpxOpenSession(camera), KPX_ERR_OK);
    ASSERT_TRUE(SimControl::ChangeProperty("A1", kKpxPropID_Tv, 0x78));
    ASSERT_TRUE(WaitUntil([&] { return heard.calls == 3; }));
    EXPECT_EQ(heard.property, kKpxPropID_Tv);
    int32_t av = 0;
    ASSERT_EQ(GetWord(camera, kKpxPropID_Av, &av), KPX_ERR_OK);
    EXPECT_EQ(av, 0x40);
    KpxSetPropertyEventHandler(camera, kKpxPropertyEvent_All, OnProperty, nullptr);
}

TEST_F(KpxKit, ReopenedSessionStartsLiveViewAfreshSoItsStartIsReported)
{
    const KpxCameraRef camera = PlugAndOpen("A1");
    Heard heard;
    ASSERT_EQ(KpxSetPropertyEventHandler(camera, kKpxPropertyEvent_All, OnProperty, &heard), KPX_ERR_OK);
    ASSERT_EQ(SetWord(camera, kKpxPropID_EvfOutputDevice, kKpxEvfOutput_Full), KPX_ERR_OK);
    ASSERT_TRUE(WaitUntil([&] { return heard.calls == 1; }));

    // Busy for a while, then found again: the host opens the session once more
    // and starts live view as for a new camera.
    ASSERT_TRUE(SimControl::SetBusy("A1"));
    // The handler stays attached through busy and normal, but the session does not count as
    // continued: it has to be opened again.
    ASSERT_TRUE(SimControl::SetNormal("A1"));
    ASSERT_EQ(KpxOpenSession(camera), KPX_ERR_OK);
    // Live view was on before the camera went busy. If it still were, writing the same value below
    // would be no change and its event would never come.
    EXPECT_FALSE(SimControl::Cameras().at(0).live_view());
    int32_t bits = -1;
    ASSERT_EQ(GetWord(camera, kKpxPropID_EvfOutputDevice, &bits), KPX_ERR_OK);
    EXPECT_EQ(bits, 0);
    ASSERT_EQ(SetWord(camera, kKpxPropID_EvfOutputDevice, kKpxEvfOutput_Full), KPX_ERR_OK);
    ASSERT_TRUE(WaitUntil([&] { return heard.calls == 2; }));
    EXPECT_EQ(heard.property, kKpxPropID_EvfOutputDevice);
    EXPECT_TRUE(SimControl::Cameras().at(0).live_view());
    KpxSetPropertyEventHandler(camera, kKpxPropertyEvent_All, OnProperty, nullptr);
}

TEST_F(KpxKit, PlugAndUnplugReachTheirHandlersOnTheSdkThread)
{
    Heard added;
    // Attached before plugging in, as the handler is to hear of this very camera.
    ASSERT_EQ(KpxSetCameraAddedHandler(OnAdded, &added), KPX_ERR_OK);
    const KpxCameraRef camera = Plug("A1");
    ASSERT_TRUE(WaitUntil([&] { return added.calls == 1; }));
    EXPECT_FALSE(added.onCallerThread);

    Heard state;
    ASSERT_EQ(KpxSetCameraStateEventHandler(camera, kKpxStateEvent_All, OnState, &state), KPX_ERR_OK);
    // Sent to a camera without an open session: state events, unlike property events, do not need
    // one.
    ASSERT_TRUE(SimControl::SendStateEvent("A1", kKpxStateEvent_WillSoonShutDown));
    ASSERT_TRUE(WaitUntil([&] { return state.calls == 1; }));
    EXPECT_EQ(state.event, kKpxStateEvent_WillSoonShutDown);

    ASSERT_TRUE(SimControl::Unplug("A1"));
    ASSERT_TRUE(WaitUntil([&] { return state.calls == 2; }));
    // Unplugging is reported to the camera's own state handler, as a shutdown.
    EXPECT_EQ(state.event, kKpxStateEvent_Shutdown);
    EXPECT_FALSE(state.onCallerThread);
    // A camera that is gone can still be detached, but not attached.
    EXPECT_EQ(KpxSetCameraStateEventHandler(camera, kKpxStateEvent_All, OnState, nullptr), KPX_ERR_OK);
    EXPECT_EQ(
        KpxSetCameraStateEventHandler(camera, kKpxStateEvent_All, OnState, &state), KPX_ERR_DEVICE_NOT_FOUND);
    // Detached before added goes out of scope, since the SDK holds a pointer to it.
    EXPECT_EQ(KpxSetCameraAddedHandler(OnAdded, nullptr), KPX_ERR_OK);
}

TEST_F(KpxKit, DetachWaitsForTheRunningCallbackAndNothingArrivesAfter)
{
    const KpxCameraRef a = PlugAndOpen("A1");
    // Lets the test hold a callback open: entered tells that the SDK's thread is inside it,
    // release lets it go on.
    struct Blocking {
        std::atomic<bool> entered{false};
        std::atomic<bool> release{false};
        std::atomic<int> calls{0};
    } blocking;
    const auto slow = [](KpxPropertyEvent, KpxPropertyID, uint32_t, void* raw) -> KpxError {
        auto* c = static_cast<Blocking*>(raw);
        ++c->calls;
        c->entered = true;
        // Keeps the SDK's thread busy in the callback. The wait is bounded, so a failing test ends
        // and does not hang.
        WaitUntil([c] { return c->release.load(); });
        return KPX_ERR_OK;
    };
    ASSERT_EQ(KpxSetPropertyEventHandler(a, kKpxPropertyEvent_All, slow, &blocking), KPX_ERR_OK);
    ASSERT_TRUE(SimControl::ChangeProperty("A1", kKpxPropID_Av, 0x38));
    // Detaching before the callback has begun would leave nothing to wait for, and the test would
    // check the wrong case.
    ASSERT_TRUE(WaitUntil([&] { return blocking.entered.load(); }));

    std::atomic<bool> detached{false};
    // The detach is expected to block, so it runs on a thread of its own while this one keeps
    // control of release.
    std::thread detacher([&] {
        KpxSetPropertyEventHandler(a, kKpxPropertyEvent_All, slow, nullptr);
        detached = true;
    });
    // Gives a detach that does not wait the time to return and be noticed. On a slow machine the
    // check below may pass without proving much, but it cannot fail wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(detached);
    blocking.release = true;
    detacher.join();
    EXPECT_TRUE(detached);

    ASSERT_TRUE(SimControl::ChangeProperty("A1", kKpxPropID_Av, 0x40));
    // An event for the change above would have been queued ahead of the flush, so once this
    // returns, a count of 1 means that none was delivered.
    ASSERT_TRUE(Flush());
    EXPECT_EQ(blocking.calls, 1);
}

TEST_F(KpxKit, DetachFromInsideItsOwnCallbackDoesNotWait)
{
    const KpxCameraRef camera = PlugAndOpen("A1");
    struct Context {
        KpxCameraRef camera;
        std::atomic<int> calls{0};
        // Starts at a code the call is not expected to return, which tells the test whether the
        // detach has come back.
        std::atomic<KpxError> detach{0xFFFF};
    } context{camera};
    const auto selfDetaching = [](KpxPropertyEvent, KpxPropertyID, uint32_t, void* raw) -> KpxError {
        auto* c = static_cast<Context*>(raw);
        ++c->calls;
        // Here the running callback is the caller itself. Waiting for it to finish, as a detach
        // from another thread does, would block the SDK's thread for good. A null handler detaches
        // just as a null context does.
        c->detach = KpxSetPropertyEventHandler(c->camera, kKpxPropertyEvent_All, nullptr, nullptr);
        return KPX_ERR_OK;
    };
    ASSERT_EQ(KpxSetPropertyEventHandler(camera, kKpxPropertyEvent_All, selfDetaching, &context), KPX_ERR_OK);
    ASSERT_TRUE(SimControl::ChangeProperty("A1", kKpxPropID_Av, 0x38));
    ASSERT_TRUE(WaitUntil([&] { return context.detach != 0xFFFF; }));
    EXPECT_EQ(context.detach, KPX_ERR_OK);

    ASSERT_TRUE(SimControl::ChangeProperty("A1", kKpxPropID_Av, 0x40));
    ASSERT_TRUE(Flush());
    EXPECT_EQ(context.calls, 1);
}

TEST_F(KpxKit, BusyAndGoneCamerasAnswerTheirCodes)
{
    const KpxCameraRef camera = Plug("A1");
    struct Case {
        const char* what;
        std::function<bool()> set;
        KpxError session;
        KpxError deviceInfo;
    };
    // The rows run in order on one camera, each replacing the state set before. The last returns
    // it to normal and leaves a session open. Device info still answers while the camera is busy
    // and fails only once it is gone.
    const Case cases[] = {
        {"busy", [] { return SimControl::SetBusy("A1"); }, KPX_ERR_DEVICE_BUSY, KPX_ERR_OK},
        {"port in use", [] { return SimControl::SetBusy("A1", KPX_ERR_COMM_PORT_IS_IN_USE); },
            KPX_ERR_COMM_PORT_IS_IN_USE, KPX_ERR_OK},
        {"gone", [] { return SimControl::SetGone("A1"); }, KPX_ERR_DEVICE_NOT_FOUND,
            KPX_ERR_DEVICE_NOT_FOUND},
        {"normal again", [] { return SimControl::SetNormal("A1"); }, KPX_ERR_OK, KPX_ERR_OK},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.set()) << c.what;
        KpxDeviceInfo info;
        EXPECT_EQ(KpxOpenSession(camera), c.session) << c.what;
        EXPECT_EQ(KpxGetDeviceInfo(camera, &info), c.deviceInfo) << c.what;
        // A gone camera is still listed: the SDK has not noticed.
        EXPECT_EQ(ListCameras().size(), 1u) << c.what;
    }
    int32_t value = 0;
    // The session opened by the last row is what makes this telling: the read fails because the
    // camera is busy, not for want of a session.
    ASSERT_TRUE(SimControl::SetBusy("A1"));
    EXPECT_EQ(GetWord(camera, kKpxPropID_Av, &value), KPX_ERR_DEVICE_BUSY);
    // Not every code is taken as a reason for being busy; this one is refused.
    EXPECT_FALSE(SimControl::SetBusy("A1", 0x2));
}

TEST_F(KpxKit, FailRulesFailTheMatchingCallsForTheirCount)
{
    const KpxCameraRef a = PlugAndOpen("A1");
    const KpxCameraRef b = PlugAndOpen("B2");
    // Fails the next two calls that match in name, camera and property. The two calls that follow
    // differ in property or camera and must not use up the count: the ISO reads on A1 then fail
    // twice and succeed the third time.
    ASSERT_TRUE(
        SimControl::FailCall("KpxGetPropertyDesc", KPX_ERR_DEVICE_BUSY, 2, "A1", kKpxPropID_ISOSpeed));
    KpxPropertyDesc desc;
    EXPECT_EQ(KpxGetPropertyDesc(a, kKpxPropID_Av, &desc), KPX_ERR_OK);
    EXPECT_EQ(KpxGetPropertyDesc(b, kKpxPropID_ISOSpeed, &desc), KPX_ERR_OK);
    EXPECT_EQ(KpxGetPropertyDesc(a, kKpxPropID_ISOSpeed, &desc), KPX_ERR_DEVICE_BUSY);
    EXPECT_EQ(KpxGetPropertyDesc(a, kKpxPropID_ISOSpeed, &desc), KPX_ERR_DEVICE_BUSY);
    EXPECT_EQ(KpxGetPropertyDesc(a, kKpxPropID_ISOSpeed, &desc), KPX_ERR_OK);

    // A count of 0 sets no limit and an empty serial number matches both cameras. For this call
    // the id is compared with the command, so extending the timer still works.
    ASSERT_TRUE(SimControl::FailCall(
        "KpxSendCommand", KPX_ERR_FOCUS_NOT_NEEDED, 0, "", kKpxCameraCommand_PushToFocus));
    EXPECT_EQ(KpxSendCommand(b, kKpxCameraCommand_PushToFocus, 1), KPX_ERR_FOCUS_NOT_NEEDED);
    EXPECT_EQ(KpxSendCommand(a, kKpxCameraCommand_PushToFocus, 0), KPX_ERR_FOCUS_NOT_NEEDED);
    EXPECT_EQ(KpxSendCommand(a, kKpxCameraCommand_ExtendShutdownTimer, 0), KPX_ERR_OK);
    SimControl::ClearFailures();
    EXPECT_EQ(KpxSendCommand(a, kKpxCameraCommand_PushToFocus, 0), KPX_ERR_OK);

    std::string error;
    // A misspelt call name is refused at once; otherwise the rule would match nothing and a test
    // relying on it would pass for the wrong reason.
    EXPECT_FALSE(SimControl::FailCall("KpxNoSuchCall", KPX_ERR_DEVICE_BUSY, 0, "", 0, &error));
    EXPECT_NE(error.find("KpxNoSuchCall"), std::string::npos) << error;
    // Success is no failure to inject.
    EXPECT_FALSE(SimControl::FailCall("KpxOpenSession", KPX_ERR_OK));
}

TEST_F(KpxKit, JournalRecordsEachCallWithCameraValueAndResult)
{
    const KpxCameraRef camera = PlugAndOpen("A1");
    // Drops the entries made by plugging in and opening, so the positions below count from the
    // first write.
    SimControl::ClearJournal();
    SetWord(camera, kKpxPropID_Av, 0x38);
    SetWord(camera, kKpxPropID_Av, 0x31);
    int32_t value = 0;
    GetWord(camera, kKpxPropID_Av, &value);
    std::vector<uint8_t> jpeg;
    // Live view calls stay out of the journal unless asked for, so this adds nothing to the three
    // entries expected.
    kpxtest::DownloadOnce(camera, &jpeg);

    const auto entries = SimControl::Journal();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].call(), "KpxSetPropertyData");
    EXPECT_EQ(entries[0].serial_number(), "A1");
    EXPECT_EQ(entries[0].id(), kKpxPropID_Av);
    EXPECT_EQ(entries[0].value(), 0x38);
    EXPECT_EQ(entries[0].result(), KPX_ERR_OK);
    // A refused write is recorded with the value that was tried.
    EXPECT_EQ(entries[1].value(), 0x31);
    EXPECT_EQ(entries[1].result(), KPX_ERR_INVALID_PARAMETER);
    EXPECT_EQ(entries[2].call(), "KpxGetPropertyData");
    // For a read the entry holds the value that was returned: still 0x38, as the refused 0x31
    // changed nothing.
    EXPECT_EQ(entries[2].value(), 0x38);
    EXPECT_LT(entries[0].sequence(), entries[1].sequence());
    EXPECT_EQ(entries[0].ref(), entries[2].ref());

    // Applies from here on. The download above is not added afterwards, which is why just one is
    // found.
    SimControl::SetJournalLiveView(true);
    kpxtest::DownloadOnce(camera, &jpeg);
    const auto downloads = SimControl::Journal("KpxDownloadEvfImage", "A1");
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].result(), KPX_ERR_OBJECT_NOTREADY);
    EXPECT_TRUE(SimControl::Journal("KpxGetPropertyData", "B2").empty());
}
