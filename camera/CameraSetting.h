// One exposure or image setting of a camera: the SDK property it stands for,
// the camera's own description of its allowed values (absent for a setting
// restored from the saved file) and the current value code. Eight subclasses
// give the properties and their display texts; a camera's CameraSettings owns them.
#pragma once

#include "platform/kpxkit/KPXKIT.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

class CameraSetting {
public:
    // The codes with which a camera says it does not offer a property, or
    // refuses it in its current state: the setting is skipped, not an error.
    static bool IsNotAvailableCode(KpxError code);

    // One row of a subclass's table of display texts.
    struct CodeText {
        int32_t code;
        const char* text;
    };

    CameraSetting(const CameraSetting&) = delete;
    CameraSetting& operator=(const CameraSetting&) = delete;
    virtual ~CameraSetting();

    // The allowed values of the description; none without one.
    virtual std::vector<int32_t> GetValidValues() const;
    // Takes an allowed value; false (with a warning or error line) otherwise.
    virtual bool SetValue(int32_t value);
    // The display text of a value code; "unknown" for a code not in the table.
    virtual std::string ValueToString(int32_t value) const = 0;
    // A new setting of the same class with a copy of the description and the value.
    virtual std::unique_ptr<CameraSetting> Clone() const = 0;

    // The name in log lines ("white balance") and the APICameraSetting type (1 to 8).
    virtual const char* LogName() const = 0;
    virtual int32_t SettingType() const = 0;

    // Stores a value unchecked (restoring from the saved file).
    void SetCurrentValue(int32_t value) { currentValue = value; }
    int32_t GetCurrentValue() const { return currentValue; }
    KpxPropertyID GetPropertyId() const { return propertyId; }
    // Replaces the owned copy; null removes it.
    void SetDescription(const KpxPropertyDesc* desc);
    const KpxPropertyDesc* GetDescription() const { return description.get(); }

protected:
    explicit CameraSetting(KpxPropertyID id);
    // Copies `other`'s description and value into this setting.
    void CopyFrom(const CameraSetting& other);
    // The description's allowed values, never more than the record holds.
    std::span<const int32_t> DescribedValues() const;
    static std::string TextOf(std::span<const CodeText> table, int32_t value);

    template <typename Derived> static std::unique_ptr<CameraSetting> CloneAs(const CameraSetting& other)
    {
        auto copy = std::make_unique<Derived>();
        CameraSetting& base = *copy;
        base.CopyFrom(other);
        return copy;
    }

private:
    const KpxPropertyID propertyId;
    std::unique_ptr<KpxPropertyDesc> description;
    int32_t currentValue = 0;
};
