// The KPXKIT functions of the simulated SDK: each one hands its call to the
// process-wide SimSdk.
#include "platform/kpxkit/KPXKIT.h"

#include "platform/kpxkit/SimSdk.h"

using kpxsim::SimSdk;

extern "C" {

// Like the other functions here, this passes its arguments through untouched and returns SimSdk's
// code as it is. There is no null check and no state at this layer, so a change of behaviour
// belongs in SimSdk or SimCamera. The signatures must stay those of KPXKIT.h, since with C linkage
// a function is found by its name alone.
KpxError KpxInitializeSDK(void)
{
    return SimSdk::Instance().Initialize();
}

KpxError KpxTerminateSDK(void)
{
    return SimSdk::Instance().Terminate();
}

KpxError KpxSetCameraAddedHandler(KpxCameraAddedHandler handler, void* context)
{
    return SimSdk::Instance().SetCameraAddedHandler(handler, context);
}

// The list is the way to the cameras: the caller counts it with KpxGetChildCount, takes refs by
// index with KpxGetChildAtIndex and then frees the list, but not the camera refs, with KpxRelease.
KpxError KpxGetCameraList(KpxCameraListRef* outList)
{
    return SimSdk::Instance().GetCameraList(outList);
}

KpxError KpxGetChildCount(KpxBaseRef ref, int32_t* outCount)
{
    return SimSdk::Instance().GetChildCount(ref, outCount);
}

KpxError KpxGetChildAtIndex(KpxBaseRef ref, int32_t index, KpxBaseRef* outRef)
{
    return SimSdk::Instance().GetChildAtIndex(ref, index, outRef);
}

KpxError KpxRelease(KpxBaseRef ref)
{
    return SimSdk::Instance().Release(ref);
}

KpxError KpxGetDeviceInfo(KpxCameraRef camera, KpxDeviceInfo* outInfo)
{
    return SimSdk::Instance().GetDeviceInfo(camera, outInfo);
}

KpxError KpxOpenSession(KpxCameraRef camera)
{
    return SimSdk::Instance().OpenSession(camera);
}

KpxError KpxCloseSession(KpxCameraRef camera)
{
    return SimSdk::Instance().CloseSession(camera);
}

// For a camera, the size answered here is the smallest buffer KpxGetPropertyData accepts.
// SimCamera's lookup takes no `parameter`, so that argument cannot select another value there.
KpxError KpxGetPropertySize(
    KpxBaseRef ref, KpxPropertyID property, int32_t parameter, KpxDataType* outType, uint32_t* outSize)
{
    return SimSdk::Instance().GetPropertySize(ref, property, parameter, outType, outSize);
}

KpxError KpxGetPropertyData(
    KpxBaseRef ref, KpxPropertyID property, int32_t parameter, uint32_t size, void* outData)
{
    return SimSdk::Instance().GetPropertyData(ref, property, parameter, size, outData);
}

KpxError KpxSetPropertyData(
    KpxBaseRef ref, KpxPropertyID property, int32_t parameter, uint32_t size, const void* data)
{
    return SimSdk::Instance().SetPropertyData(ref, property, parameter, size, data);
}

KpxError KpxGetPropertyDesc(KpxBaseRef ref, KpxPropertyID property, KpxPropertyDesc* outDesc)
{
    return SimSdk::Instance().GetPropertyDesc(ref, property, outDesc);
}

KpxError KpxSendCommand(KpxCameraRef camera, KpxCameraCommand command, int32_t parameter)
{
    return SimSdk::Instance().SendCommand(camera, command, parameter);
}

// The context must stay valid until a detaching call has returned. A detach made from inside a
// callback does not wait, so there the context has to outlive that callback too.
KpxError KpxSetPropertyEventHandler(
    KpxCameraRef camera, KpxPropertyEvent event, KpxPropertyEventHandler handler, void* context)
{
    return SimSdk::Instance().SetPropertyEventHandler(camera, event, handler, context);
}

KpxError KpxSetObjectEventHandler(
    KpxCameraRef camera, KpxObjectEvent event, KpxObjectEventHandler handler, void* context)
{
    return SimSdk::Instance().SetObjectEventHandler(camera, event, handler, context);
}

KpxError KpxSetCameraStateEventHandler(
    KpxCameraRef camera, KpxStateEvent event, KpxStateEventHandler handler, void* context)
{
    return SimSdk::Instance().SetCameraStateEventHandler(camera, event, handler, context);
}

KpxError KpxCreateMemoryStream(uint64_t bufferSize, KpxStreamRef* outStream)
{
    return SimSdk::Instance().CreateMemoryStream(bufferSize, outStream);
}

// The image only ties a download to its stream: after KpxDownloadEvfImage the caller reads the
// JPEG with KpxGetPointer and KpxGetLength on the stream, not on the image.
KpxError KpxCreateEvfImageRef(KpxStreamRef stream, KpxEvfImageRef* outImage)
{
    return SimSdk::Instance().CreateEvfImageRef(stream, outImage);
}

KpxError KpxDownloadEvfImage(KpxCameraRef camera, KpxEvfImageRef image)
{
    return SimSdk::Instance().DownloadEvfImage(camera, image);
}

KpxError KpxGetPointer(KpxStreamRef stream, const void** outPointer)
{
    return SimSdk::Instance().GetPointer(stream, outPointer);
}

KpxError KpxGetLength(KpxStreamRef stream, uint64_t* outLength)
{
    return SimSdk::Instance().GetLength(stream, outLength);
}

} // extern "C"
