// Scene source commands: the edits of one source placed in a scene, named by
// the scene's id and the source's slot. Every edit saves the scene file, also
// when the scene declined it, and most answer with the source's new placement.
#include "command/APICommandManager.h"
#include "core/Logger.h"
#include "scene/Scene.h"
#include "scene/SceneSourceInfo.h"

using qvxapi::APICommand;
using qvxapi::APIResponse;
using qvxapi::APIScene;

namespace {

using Edit = std::function<void(Scene& scene, uint32_t z, const APIScene& entry)>;

// The scene operations that take the slot alone.
Edit SlotEdit(void (Scene::*operation)(uint32_t z))
{
    // The lambda holds its own copy of the member pointer, so the edit stays usable after this
    // function returns. It ignores the command entry, which lets an operation that needs only the
    // slot share the Edit signature with moves and crops, which do read the entry.
    return [operation](Scene& scene, uint32_t z, const APIScene&) { (scene.*operation)(z); };
}

} // namespace

// The shared path of the slot edits: check the command, find the scene, apply the edit, save,
// optionally describe the source, then report success. The edit is called before this method
// returns, so it may use the scene and entry references it is given but should not keep them,
// since the entry belongs to the command.
void APICommandManager::EditSceneSource(
    APICommand& command, APIResponse& response, const char* handler, const Edit& edit, bool reply)
{
    // The two early returns set no code here. Both helpers receive the response, so the answer to
    // a refused command is left to them.
    if (!SceneCommandValid(command, response))
        return;
    Scene* scene = FindCommandScene(command, response, handler);
    if (scene == nullptr)
        return;
    // Only the first scene entry is used; further entries have no effect. Index 0 needs at least
    // one entry, so this read must stay behind the validity check.
    const APIScene& entry = command.scenes(0);
    // The cast does not check the range: slot 3 stays 3, but a -1 would become 4294967295.
    const uint32_t z = static_cast<uint32_t>(entry.source_zorder());
    // What the scene declines (an empty slot, an edit that would hide the
    // source) is no failure of the command.
    edit(*scene, z, entry);
    sceneManager.SaveScene(scene->GetSceneId());
    // The source is described after the edit has run, so the answer shows the placement the scene
    // really has, which may differ from the values asked for.
    if (reply)
        AddSourceToResponse(scene, static_cast<int32_t>(z), &response);
    response.set_response_code(APIResponse::SUCCESS);
}

void APICommandManager::SourceFillWindow(APICommand& command, APIResponse& response)
{
    EditSceneSource(command, response, "SourceFillWindow", SlotEdit(&Scene::SourceFillWindow), true);
}

void APICommandManager::SourceFitToWindow(APICommand& command, APIResponse& response)
{
    EditSceneSource(command, response, "SourceFitToWindow", SlotEdit(&Scene::SourceFitToWindow), true);
}

void APICommandManager::SourceOriginalSize(APICommand& command, APIResponse& response)
{
    EditSceneSource(command, response, "SourceOriginalSize", SlotEdit(&Scene::SourceOriginalSize), true);
}

void APICommandManager::SourceMove(APICommand& command, APIResponse& response)
{
    EditSceneSource(
        command, response, "SourceMove",
        [](Scene& scene, uint32_t z, const APIScene& entry) {
            // Both values go to the scene as they came; no limit is applied here.
            scene.SourceMove(z, entry.source_move_x(), entry.source_move_y());
        },
        true);
}

void APICommandManager::SourceCrop(APICommand& command, APIResponse& response)
{
    EditSceneSource(
        command, response, "SourceCrop",
        [](Scene& scene, uint32_t z, const APIScene& entry) {
            // The order matters: x0, y0, then x1, y1. All four are plain arguments, so a swapped
            // pair could still compile.
            scene.SourceCrop(z, entry.source_crop_x0(), entry.source_crop_y0(), entry.source_crop_x1(),
                entry.source_crop_y1());
        },
        true);
}

void APICommandManager::SourceRotateCW(APICommand& command, APIResponse& response)
{
    EditSceneSource(command, response, "SourceRotateCW", SlotEdit(&Scene::SourceRotateCW), true);
}

void APICommandManager::SourceRotateCCW(APICommand& command, APIResponse& response)
{
    EditSceneSource(command, response, "SourceRotateCCW", SlotEdit(&Scene::SourceRotateCCW), true);
}

void APICommandManager::SourceFlipH(APICommand& command, APIResponse& response)
{
    EditSceneSource(command, response, "SourceFlipH", SlotEdit(&Scene::SourceFlipH), true);
}

void APICommandManager::SourceFlipV(APICommand& command, APIResponse& response)
{
    EditSceneSource(command, response, "SourceFlipV", SlotEdit(&Scene::SourceFlipV), true);
}

// Showing and hiding pass false for the reply, so a successful answer carries the code without a
// source description.
void APICommandManager::SourceShow(APICommand& command, APIResponse& response)
{
    EditSceneSource(command, response, "SourceShow", SlotEdit(&Scene::SourceShow), false);
}

void APICommandManager::SourceHide(APICommand& command, APIResponse& response)
{
    EditSceneSource(command, response, "SourceHide", SlotEdit(&Scene::SourceHide), false);
}

void APICommandManager::SourceResize(APICommand& command, APIResponse& response)
{
    EditSceneSource(
        command, response, "SourceResize",
        [](Scene& scene, uint32_t z, const APIScene& entry) {
            scene.SourceResize(z, entry.source_resize_delta());
        },
        true);
}

void APICommandManager::SourceUncrop(APICommand& command, APIResponse& response)
{
    EditSceneSource(command, response, "SourceUncrop", SlotEdit(&Scene::SourceUncrop), true);
}

// Removal does not go through EditSceneSource: it has to read the source's device before the slot
// is emptied, and afterwards there is no placement left to answer with.
void APICommandManager::SourceRemove(APICommand& command, APIResponse& response)
{
    if (!SceneCommandValid(command, response))
        return;
    Scene* scene = FindCommandScene(command, response, "SourceRemove");
    if (scene == nullptr)
        return;
    const uint32_t z = static_cast<uint32_t>(command.scenes(0).source_zorder());
    FrameSourceModifier* slot = scene->GetLayout(z);
    // An empty slot skips the removal, the save and the device step, yet still answers success, so
    // repeating a removal does no harm.
    if (slot != nullptr) {
        // Empty for a maker camera or an input stream, which only leave the slot.
        const std::string deviceId = SceneSourceInfo::CaptureDeviceId(slot->GetSource());
        // The device id was taken as a separate string beforehand, because slot must not be used
        // once the source has been removed.
        scene->RemoveSource(z);
        sceneManager.SaveScene(scene->GetSceneId());
        // This comes after the removal, so that the slot just emptied no longer counts as a use of
        // the device.
        if (!deviceId.empty())
            CloseUnusedCaptureDevices({deviceId});
    }
    response.set_response_code(APIResponse::SUCCESS);
}

void APICommandManager::AddSceneSourceCommands(HandlerTable& table)
{
    using M = APICommandManager;
    // Each entry ties a command type to a handler with the common command and response signature.
    // A new edit needs both its method and an entry here to be reachable through the table.
    table.insert({
        {APICommand::SCENE_SOURCE_FILL_WINDOW, &M::SourceFillWindow},
        {APICommand::SCENE_SOURCE_FIT_TO_WINDOW, &M::SourceFitToWindow},
        {APICommand::SCENE_SOURCE_ORIGINAL_SIZE, &M::SourceOriginalSize},
        {APICommand::SCENE_SOURCE_MOVE, &M::SourceMove},
        {APICommand::SCENE_SOURCE_CROP, &M::SourceCrop},
        {APICommand::SCENE_SOURCE_ROTATE_CW, &M::SourceRotateCW},
        {APICommand::SCENE_SOURCE_ROTATE_CCW, &M::SourceRotateCCW},
        {APICommand::SCENE_SOURCE_FLIP_H, &M::SourceFlipH},
        {APICommand::SCENE_SOURCE_FLIP_V, &M::SourceFlipV},
        {APICommand::SCENE_SOURCE_SHOW, &M::SourceShow},
        {APICommand::SCENE_SOURCE_HIDE, &M::SourceHide},
        {APICommand::SCENE_SOURCE_REMOVE, &M::SourceRemove},
        {APICommand::SCENE_SOURCE_RESIZE, &M::SourceResize},
        {APICommand::SCENE_SOURCE_UNCROP, &M::SourceUncrop},
    });
}
