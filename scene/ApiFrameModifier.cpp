/*
 * Converts a scene slot's placement to its protocol message and a message to a new FrameModifier.
 * Going out, the slot's parameters give the crop and the visible target, and a transform gives the
 * place of the whole frame. Coming in, the message's layout becomes the modifier's target corners,
 * and the target corners stored in its crop are not read.
 */
#include "scene/ApiFrameModifier.h"

#include "core/Logger.h"
#include "imaging/Geometry.h"
#include "scene/FrameSourceModifier.h"

using qvxapi::APIFrameFlip;
using qvxapi::APIFrameModifier;
using qvxapi::APIFrameRotation;

APIFrameModifier GetApiFrameModifier(FrameSourceModifier* slot, int32_t z)
{
    APIFrameModifier api;
    if (slot == nullptr)
        return api;
    const FrameModifier values = slot->CurrentModifier();
    const KETA::SourceParams params = slot->GetSourceParams();
    api.set_z_order(z);
    // The slot's own transform is applied to the full frame, not just the crop. For an unturned
    // source whose middle half shows at 0.25 to 0.75, the whole frame lies at 0 to 1.
    const KETA::NormalizedRect whole
        = KETA::TransformRect(KETA::GetSourceTransform(params), KETA::WholeFrame(params));
    auto* layout = api.mutable_layout();
    layout->set_x0(whole.x);
    layout->set_y0(whole.y);
    layout->set_x1(whole.x + whole.width);
    layout->set_y1(whole.y + whole.height);
    auto* crop = api.mutable_crop();
    crop->set_x0(values.GetCrop().GetX0());
    crop->set_y0(values.GetCrop().GetY0());
    crop->set_width(values.GetCrop().GetWidth());
    crop->set_height(values.GetCrop().GetHeight());
    crop->set_tx0(values.GetLayout().GetX0());
    crop->set_ty0(values.GetLayout().GetY0());
    crop->set_tx1(values.GetLayout().GetX1());
    crop->set_ty1(values.GetLayout().GetY1());
    // The protocol's values are one higher, so type 1 goes out as 2. CurrentModifier writes a half
    // turn as flip both, so the rotation here is 0 or 1. A type out of range is logged and leaves
    // its part of the message absent.
    const int32_t rotation = values.GetRotation().GetType();
    if (rotation >= 0 && rotation <= 3)
        api.mutable_rotation()->set_type(static_cast<APIFrameRotation::Type>(rotation + 1));
    else
        Logger::Log("GetApiFrameModifier: unexpected rotation type", kLogWarning);
    const int32_t flip = values.GetFlip().GetType();
    if (flip >= 0 && flip <= 3)
        api.mutable_flip()->set_type(static_cast<APIFrameFlip::Type>(flip + 1));
    else
        Logger::Log("GetApiFrameModifier: unexpected flip type", kLogWarning);
    api.set_show(slot->IsVisible());
    return api;
}

std::unique_ptr<FrameModifier> GetFrameModifier(const APIFrameModifier* api)
{
    if (api == nullptr)
        return nullptr;
    auto modifier = std::make_unique<FrameModifier>();
    modifier->SetZorder(api->z_order());
    FrameLayout layout;
    layout.SetX0(api->layout().x0());
    layout.SetY0(api->layout().y0());
    layout.SetX1(api->layout().x1());
    layout.SetY1(api->layout().y1());
    modifier->SetLayout(layout);
    FrameCrop crop;
    crop.SetX0(api->crop().x0());
    crop.SetY0(api->crop().y0());
    crop.SetWidth(api->crop().width());
    crop.SetHeight(api->crop().height());
    modifier->SetCrop(crop);
    FrameRotation rotation;
    // An absent rotation or a value this code does not know falls to the default and counts as no
    // turn, without a warning.
    switch (api->rotation().type()) {
    case APIFrameRotation::DEG90:
        rotation.SetType(1);
        break;
    case APIFrameRotation::DEG180:
        rotation.SetType(2);
        break;
    case APIFrameRotation::DEG270:
        rotation.SetType(3);
        break;
    default:
        rotation.SetType(0);
        break;
    }
    modifier->SetRotation(rotation);
    FrameFlip flip;
    // The same rule holds for the flip. BOTH with no rotation becomes orientation 2 once the slot
    // applies the modifier.
    switch (api->flip().type()) {
    case APIFrameFlip::HORIZONTAL:
        flip.SetType(1);
        break;
    case APIFrameFlip::VERTICAL:
        flip.SetType(2);
        break;
    case APIFrameFlip::BOTH:
        flip.SetType(3);
        break;
    default:
        flip.SetType(0);
        break;
    }
    modifier->SetFlip(flip);
    return modifier;
}
