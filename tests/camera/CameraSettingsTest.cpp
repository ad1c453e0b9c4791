// The eight camera settings: their texts, their allowed values, and loading
// and applying them on a simulated camera.
#include "camera/CameraSettings.h"
#include "camera/ApplySettingsCommand.h"
#include "camera/LoadSettingsCommand.h"
#include "core/GlobalSettings.h"
#include "tests/camera/CameraTestSupport.h"

#include <gtest/gtest.h>

using cameratest::SimCameraTest;
using kpxsim::SimControl;

namespace {

// Setting type numbers as MakeSetting and Get take them, not SDK property ids: Av is type 1 but
// property 0x405.
constexpr int32_t kAv = 1, kIso = 3, kPictureStyle = 4, kTv = 5, kWhiteBalance = 6, kZoom = 8;

// Builds the record the SDK would fill in. Entries after the given values stay zero, and the list
// must fit into the record's fixed array because the copy does not check it.
KpxPropertyDesc Describe(std::initializer_list<int32_t> values)
{
    KpxPropertyDesc desc{};
    desc.count = static_cast<int32_t>(values.size());
    std::copy(values.begin(), values.end(), desc.values);
    return desc;
}

// The record is a local that is gone when the setting is returned, so the setting has to take what
// it needs during SetDescription. The type must be one MakeSetting knows, as the result is used
// unchecked.
std::unique_ptr<CameraSetting> Described(int32_t type, std::initializer_list<int32_t> values)
{
    std::unique_ptr<CameraSetting> setting = CameraSettings::MakeSetting(type);
    const KpxPropertyDesc desc = Describe(values);
    setting->SetDescription(&desc);
    return setting;
}

} // namespace

TEST(CameraSetting, ValueTexts)
{
    struct Case {
        int32_t type;
        int32_t code;
        const char* text;
    };
    // Each row is type, code and expected text. Types 1 to 6 look their codes up, and one without
    // an entry, such as 0x09 for type 1, reads "unknown"; types 7 and 8 print the number itself,
    // so 5200 reads "5200".
    const Case cases[] = {
        {1, 0x08, "1"},
        {1, 0x0D, "1.2 (1/3)"},
        {1, 0x85, "3.4"},
        {1, 0x09, "unknown"},
        {2, 0x00, "0"},
        {2, 0xFD, "-1/3"},
        {2, 0x28, "+5"},
        // Two numbering schemes share the ISO table.
        {3, 100, "ISO 100"},
        {3, 0x48, "ISO 100"},
        {3, 0x40, "ISO 50"},
        {3, 0, "ISO Auto"},
        {4, 0x88, "FineDetail"},
        {5, 0x0C, "Bulb"},
        {5, 0x10, "30\""},
        {5, 0x2B, "3\"2"},
        {5, 0xA0, "1/8000"},
        {6, -1, "Click"},
        {6, -2, "Pasted"},
        {6, 7, "unknown"},
        {7, 5200, "5200"},
        {8, 3, "3"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CameraSettings::MakeSetting(c.type)->ValueToString(c.code), c.text)
            << c.type << " " << c.code;
}

TEST(CameraSetting, EachTypeHasItsPropertyAndName)
{
    // Ordered by type, since the loop reads entry type - 1: type 3 takes the third pair, 0x402 and
    // "iso". The ids are written as numbers so that a changed constant shows up here.
    const std::pair<KpxPropertyID, const char*> expected[]
        = {{0x405, "av"}, {0x407, "exposure compensation"}, {0x402, "iso"}, {0x114, "picture style"},
            {0x406, "tv"}, {0x502, "white balance"}, {0x503, "color temperature"}, {0x600, "zoom"}};
    for (int32_t type = 1; type <= 8; ++type) {
        const auto setting = CameraSettings::MakeSetting(type);
        EXPECT_EQ(setting->GetPropertyId(), expected[type - 1].first);
        EXPECT_STREQ(setting->LogName(), expected[type - 1].second);
        EXPECT_EQ(setting->SettingType(), type);
    }
    // Just below the range, just above it, and negative: each gives a null pointer, not a default
    // setting, so callers with an unchecked type must test the result.
    for (int32_t type : {0, 9, -1})
        EXPECT_EQ(CameraSettings::MakeSetting(type), nullptr);
}

TEST(CameraSetting, TakesOnlyDescribedValues)
{
    // This is a plain TEST without the camera fixture, which otherwise sets the log level in its
    // SetUp.
    GlobalSettings::SetLogLevel(4, false);
    qvxtest::LogReader log;
    auto av = Described(kAv, {0x20, 0x30});
    EXPECT_EQ(av->GetValidValues(), (std::vector<int32_t>{0x20, 0x30}));
    EXPECT_TRUE(av->SetValue(0x30));
    EXPECT_EQ(av->GetCurrentValue(), 0x30);
    // 0x28 lies between the two described values but is not one of them. The check is membership
    // in the list, not a range, and a refusal leaves the current value alone.
    EXPECT_FALSE(av->SetValue(0x28));
    EXPECT_EQ(av->GetCurrentValue(), 0x30);

    // Restored from the saved file: no description, nothing is taken.
    auto restored = CameraSettings::MakeSetting(kAv);
    // SetCurrentValue stores without consulting the description, which is how a value can exist
    // before a camera has described the setting. SetValue refuses even that same value while the
    // list is empty.
    restored->SetCurrentValue(0x30);
    EXPECT_TRUE(restored->GetValidValues().empty());
    EXPECT_FALSE(restored->SetValue(0x30));
    // NewTexts hands out each line once, so the result is kept and searched twice; a second call
    // would no longer find these lines.
    const auto texts = log.NewTexts();
    EXPECT_TRUE(qvxtest::LogReader::Contains(texts, "SetValue: value out of range"));
    EXPECT_TRUE(qvxtest::LogReader::Contains(texts, "SetValue: range error"));
}

TEST(CameraSetting, ADescriptionCountBeyondItsRecordIsNotFollowed)
{
    KpxPropertyDesc desc = Describe({1, 2});
    // The count now claims far more values than the record's array can hold. The setting has to
    // stop at the array's capacity, and the zero entries after 1 and 2 still count as values, so
    // the list comes out at exactly that size.
    desc.count = 100000;
    auto iso = CameraSettings::MakeSetting(kIso);
    iso->SetDescription(&desc);
    EXPECT_EQ(iso->GetValidValues().size(), static_cast<size_t>(kKpxPropertyDescMaxValues));
}

TEST(CameraSetting, ZoomOffersPositionsUpToItsCount)
{
    // For zoom the single described value is a number of positions, not an allowed value: 10 means
    // positions 0 to 9, so 9 is accepted and 10 refused.
    auto zoom = Described(kZoom, {10});
    EXPECT_EQ(zoom->GetValidValues(), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_TRUE(zoom->SetValue(9));
    EXPECT_FALSE(zoom->SetValue(10));
    EXPECT_FALSE(zoom->SetValue(-1));

    GlobalSettings::SetLogLevel(4, false);
    qvxtest::LogReader log;
    // A camera claiming more positions than any has is not believed.
    auto huge = Described(kZoom, {1025});
    EXPECT_TRUE(huge->GetValidValues().empty());
    EXPECT_FALSE(huge->SetValue(0));
    EXPECT_TRUE(qvxtest::LogReader::Contains(
        log.NewTexts(), "CameraSettingZoom: 1025 zoom positions, more than 1024: zoom not available"));
    // The limit is inclusive: 1024 positions are all offered, while 1025 gives an empty list
    // instead of one cut to 1024. A count of zero also offers nothing.
    EXPECT_EQ(Described(kZoom, {1024})->GetValidValues().size(), 1024u);
    EXPECT_TRUE(Described(kZoom, {0})->GetValidValues().empty());
}

TEST(CameraSettings, CloneCopiesDescriptionsAndValues)
{
    CameraSettings settings;
    auto wb = Described(kWhiteBalance, {0, 1, 5});
    wb->SetValue(5);
    settings.Set(std::move(wb));
    const auto copy = settings.Clone();
    // Removing the setting from the original shows that the clone owns its own object, with both
    // value and description, and does not share the one removed.
    settings.Remove(kWhiteBalance);
    ASSERT_NE(copy->Get(kWhiteBalance), nullptr);
    EXPECT_EQ(copy->Get(kWhiteBalance)->GetCurrentValue(), 5);
    EXPECT_EQ(copy->Get(kWhiteBalance)->GetValidValues(), (std::vector<int32_t>{0, 1, 5}));
    EXPECT_EQ(copy->Get(kAv), nullptr);
    // Type numbers outside 1 to 8 give null, just as a valid type that was never set does.
    EXPECT_EQ(copy->Get(0), nullptr);
    EXPECT_EQ(copy->Get(9), nullptr);
}

class CameraSettingsLoad : public SimCameraTest {};

TEST_F(CameraSettingsLoad, ReadsEverySettingTheCameraOffers)
{
    auto camera = OpenCamera(Plug(UsbCamera("Movrin Zarn R8", "S1")));
    const auto settings = camera->GetSettingsCopy();
    ASSERT_NE(settings, nullptr);
    // Pairs of setting type and the value the simulated camera starts with when the test describes
    // no properties itself.
    const std::pair<int32_t, int32_t> values[]
        = {{1, 0x30}, {2, 0}, {3, 0}, {4, 0x81}, {5, 0x68}, {6, 0}, {7, 5200}, {8, 0}};
    for (const auto& [type, value] : values) {
        // An ASSERT, because the next line dereferences the setting; a missing one ends the test
        // with its type in the message.
        ASSERT_NE(settings->Get(type), nullptr) << type;
        EXPECT_EQ(settings->Get(type)->GetCurrentValue(), value) << type;
    }
    EXPECT_EQ(settings->Get(kAv)->GetValidValues().size(), 22u);
}

TEST_F(CameraSettingsLoad, TheCompactModelWithoutPictureStyleIsNotAsked)
{
    auto camera = OpenCamera(Plug(UsbCamera("Movrin Pivra QZ10 LX", "S1")));
    EXPECT_EQ(camera->GetSettingsCopy()->Get(kPictureStyle), nullptr);
    // The journal shows the calls that reached the SDK. No description request for 0x114 means the
    // setting was ruled out by the model before any call, though the log line matches that of a
    // refused setting.
    for (const auto& entry : SimControl::Journal("KpxGetPropertyDesc"))
        EXPECT_NE(entry.id(), 0x114u);
    EXPECT_TRUE(qvxtest::LogReader::Contains(
        log.NewTexts(), "LoadSettingsCommand: picture style invalid parameter or not supported"));
}

TEST_F(CameraSettingsLoad, UnavailableSettingsAreSkippedAndABusyMomentKeepsTheOldValue)
{
    auto wanted = UsbCamera("Movrin Zarn R8", "S1");
    wanted.add_missing_properties(0x502);
    // ISO starts at 80 because the simulator's own start value is 0; a kept old value can then be
    // told from a default.
    kpxsim::Property* iso = wanted.add_properties();
    iso->set_id(0x402);
    iso->set_value(80);
    auto camera = OpenCamera(Plug(wanted));
    ASSERT_NE(camera->GetSettingsCopy()->Get(kIso), nullptr);
    ASSERT_EQ(camera->GetSettingsCopy()->Get(kIso)->GetCurrentValue(), 80);

    // Busy for a moment while reloading ISO's description and Av's value: the values they had stay.
    SimControl::FailCall("KpxGetPropertyDesc", KPX_ERR_DEVICE_BUSY, 1, "S1", 0x402);
    SimControl::FailCall("KpxGetPropertyData", KPX_ERR_DEVICE_BUSY, 1, "S1", 0x405);
    SimControl::FailCall("KpxGetPropertyDesc", KPX_ERR_PROPERTY_UNAVAILABLE, 1, "S1", 0x406);
    log.Skip();
    // None of these failures counts against the reload as a whole: it returns OK and the camera's
    // status stays as it was.
    EXPECT_EQ(camera->ReloadSettings(), KPX_ERR_OK);
    const auto settings = camera->GetSettingsCopy();
    ASSERT_NE(settings->Get(kIso), nullptr);
    EXPECT_EQ(settings->Get(kIso)->GetCurrentValue(), 80);
    EXPECT_EQ(settings->Get(kTv), nullptr);
    EXPECT_EQ(settings->Get(kWhiteBalance), nullptr);
    ASSERT_NE(settings->Get(kAv), nullptr);
    EXPECT_EQ(settings->Get(kAv)->GetCurrentValue(), 0x30);
    EXPECT_EQ(camera->GetStatus(), CameraStatus::SessionOpen);
    const auto texts = log.NewTexts();
    EXPECT_TRUE(
        qvxtest::LogReader::Contains(texts, "LoadSettingsCommand: iso invalid parameter or not supported"));
    EXPECT_TRUE(
        qvxtest::LogReader::Contains(texts, "LoadSettingsCommand: tv invalid parameter or not supported"));
    EXPECT_TRUE(qvxtest::LogReader::Contains(texts, "LoadSettingsCommand: error loading av value"));
}

TEST_F(CameraSettingsLoad, AHardErrorKeepsTheOldSetAndMapsTheStatus)
{
    auto camera = OpenCamera(Plug(UsbCamera("Movrin Zarn R8", "S1")));
    // Tv is the fifth type, so the failure comes after earlier types have been read. The reload
    // returns the error, and the camera goes on offering the settings loaded when it was opened.
    SimControl::FailCall("KpxGetPropertyDesc", KPX_ERR_INTERNAL_ERROR, 1, "S1", 0x406);
    log.Skip();
    EXPECT_EQ(camera->ReloadSettings(), KPX_ERR_INTERNAL_ERROR);
    EXPECT_NE(camera->GetSettingsCopy()->Get(kTv), nullptr);
    EXPECT_EQ(camera->GetStatus(), CameraStatus::NotFound);
    EXPECT_TRUE(
        qvxtest::LogReader::Contains(log.NewTexts(), "LoadSettingsCommand: error loading tv description"));
}

TEST_F(CameraSettingsLoad, OnlyFourByteIntegersAreRead)
{
    auto wanted = UsbCamera("Movrin Zarn R8", "S1");
    kpxsim::Property* wide = wanted.add_properties();
    wide->set_id(0x405);
    // Eight bytes where a setting value has four: the size alone is enough to have the property
    // left out.
    wide->set_data(std::string(8, '\x30'));
    kpxsim::Property* text = wanted.add_properties();
    text->set_id(0x406);
    text->set_type(kKpxDataType_String);
    // The explicit length keeps the terminating zero in the data, which a plain C string argument
    // would drop.
    text->set_data("fast\0", 5);
    auto camera = OpenCamera(Plug(wanted));
    const auto settings = camera->GetSettingsCopy();
    EXPECT_EQ(settings->Get(kAv), nullptr);
    EXPECT_EQ(settings->Get(kTv), nullptr);
    EXPECT_NE(settings->Get(kIso), nullptr);
    // One line for each of the two rejected properties. The fixture skipped the log before the
    // camera was opened, so the count covers this load alone.
    EXPECT_EQ(
        qvxtest::LogReader::Count(log.NewTexts(), "GetValue: unexpected type when retrieving setting value"),
        2u);
}

TEST_F(CameraSettingsLoad, ApplyStopsAtAHardErrorAndWritesZoomOnlyWhileStreaming)
{
    auto camera = OpenCamera(Plug(UsbCamera("Movrin Zarn R8", "S1")));
    SimControl::ClearJournal();
    EXPECT_TRUE(camera->ApplySettings());
    // Lists the property ids in the order they were written since the journal was last cleared.
    // Failed writes are listed too, which is why the ids made to fail below still appear.
    auto written = [] {
        std::vector<uint32_t> ids;
        for (const auto& entry : SimControl::Journal("KpxSetPropertyData"))
            ids.push_back(entry.id());
        return ids;
    };
    // The writes follow the type order 1 to 7. Zoom, type 8 with property 0x600, is missing
    // because the camera is not streaming.
    EXPECT_EQ(written(), (std::vector<uint32_t>{0x405, 0x407, 0x402, 0x114, 0x406, 0x502, 0x503}));

    SimControl::ClearJournal();
    // The two failures differ in kind. The invalid parameter on ISO is passed over and 0x114
    // follows; the internal error on Tv ends the run, so 0x502 and 0x503 are never written.
    SimControl::FailCall("KpxSetPropertyData", KPX_ERR_INVALID_PARAMETER, 1, "S1", 0x402);
    SimControl::FailCall("KpxSetPropertyData", KPX_ERR_INTERNAL_ERROR, 1, "S1", 0x406);
    log.Skip();
    // The command is run directly to see its error code, as ApplySettings on the camera only tells
    // success from failure.
    EXPECT_EQ(ApplySettingsCommand(camera.get()).Execute(), KPX_ERR_INTERNAL_ERROR);
    EXPECT_EQ(written(), (std::vector<uint32_t>{0x405, 0x407, 0x402, 0x114, 0x406}));
    // Unlike a hard error while loading, which turned the status to NotFound, one while applying
    // leaves the session's status untouched.
    EXPECT_EQ(camera->GetStatus(), CameraStatus::SessionOpen);
    const auto texts = log.NewTexts();
    EXPECT_TRUE(
        qvxtest::LogReader::Contains(texts, "ApplySettingsCommand: iso invalid parameter or not supported"));
    EXPECT_TRUE(qvxtest::LogReader::Contains(texts, "ApplySettingsCommand: error setting tv"));
    EXPECT_TRUE(qvxtest::LogReader::Contains(texts, "ApplySettingsCommand: error 2"));

    ASSERT_TRUE(StartStreaming(*camera));
    // Cleared only after streaming has begun, so that writes made while starting live view are not
    // taken for applied settings.
    SimControl::ClearJournal();
    EXPECT_TRUE(camera->ApplySettings());
    EXPECT_EQ(written().back(), 0x600u);
}
