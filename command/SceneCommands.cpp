// Scene commands and what they share with the scene files: the exchange of a
// slot's placement with APIFrameModifier, and the restoring of saved sources.
#include "command/APICommandManager.h"
#include "core/Logger.h"
#include "imaging/Geometry.h"
#include "scene/FrameSourceModifier.h"
#include "scene/Scene.h"

using qvxapi::APIFrameFlip;
using qvxapi::APIFrameModifier;
using qvxapi::APIFrameRotation;

qvxapi::APIFrameModifier APICommandManager::GetApiFrameModifier(FrameSourceModifier* slot, int32_t z)
{
    APIFrameModifier api;
    if (slot == nullptr)
        return api;
    const FrameModifier values = slot->CurrentModifier();
    const KETA::SourceParams params = slot->GetSourceParams();
    api.set_z_order(z);
    const KETA::NormalizedRect whole = KETA::TransformRect(
        KETA::GetSourceTransform(params), {0, 0, params.format.width, params.format.height});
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

std::unique_ptr<FrameModifier> APICommandManager::GetFrameModifier(const APIFrameModifier* api)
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

void APICommandManager::AddSavedSourceToScene(
    Scene* scene, IFrameSource* source, const APIFrameModifier& apiModifier, const RestoreTexts& texts)
{
    if (scene == nullptr) {
        Logger::Log(texts.invalidScene, kLogError);
        return;
    }
    if (source == nullptr) {
        Logger::Log(texts.notFound, kLogError);
        return;
    }
    const std::unique_ptr<FrameModifier> modifier = GetFrameModifier(&apiModifier);
    const bool visible = !apiModifier.has_show() || apiModifier.show();
    if (!scene->AddSource(source, modifier.get(), visible))
        Logger::Log(texts.notAdded, kLogError);
}

void APICommandManager::AddSavedCameraToScene(Scene* scene, const std::string& modelName,
    const std::string& serialNumber, const APIFrameModifier& apiModifier)
{
    IFrameSource* camera = cameraManager.GetCamera(modelName, serialNumber);
    AddSavedSourceToScene(scene, camera, apiModifier,
        {"AddCameraToScene: invalid scene", "AddCameraToScene: unable to find camera",
            "AddCameraToScene: unable to add camera to scene"});
}

void APICommandManager::AddCaptureDeviceToScene(
    Scene* scene, const std::string& deviceId, const APIFrameModifier& apiModifier)
{
    // Only handlers delete held devices, and they hold the operations lock as
    // this caller does: the device outlives the addition without deviceLock.
    IFrameSource* device = nullptr;
    captureDeviceManager.WithDevice(deviceId, [&](ICaptureDevice& held) { device = &held; });
    AddSavedSourceToScene(scene, device, apiModifier,
        {"AddCaptureDeviceToScene: invalid scene", "AddCaptureDeviceToScene: unable to find capture device",
            "AddCaptureDeviceToScene: unable to add capture device to scene"});
}

void APICommandManager::AddSavedInputStreamToScene(
    Scene* scene, int32_t id, const APIFrameModifier& apiModifier)
{
    IFrameSource* stream
        = scene == nullptr ? nullptr : inputStreamManager.GetInputStream(static_cast<uint32_t>(id));
    AddSavedSourceToScene(scene, stream, apiModifier,
        {"AddInputStreamToScene: invalid scene", "AddInputStreamToScene: unable to find input stream",
            "AddInputStreamToScene: unable to add input stream to scene"});
}
