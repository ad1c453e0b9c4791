/* The maker's camera control SDK as the service calls it: C functions, opaque
 * refs, property, command, event and error codes. On Linux the library behind
 * it is our simulation (platform/kpxkit/); the service includes only this. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Every function returns one of the KPX_ERR_ codes; 0 is success. */
typedef uint32_t KpxError;

/* Opaque refs. A camera ref is owned by the SDK: it stays the same value while
 * the camera stays connected, is never released by the caller, and a camera
 * that is unplugged and plugged again gets a new one. Lists, streams and
 * image refs are the caller's and are freed with KpxRelease. */
typedef struct KpxOpaqueObject* KpxBaseRef;
typedef KpxBaseRef KpxCameraRef;
typedef KpxBaseRef KpxCameraListRef;
typedef KpxBaseRef KpxStreamRef;
typedef KpxBaseRef KpxEvfImageRef;

typedef uint32_t KpxPropertyID;
typedef uint32_t KpxCameraCommand;
typedef uint32_t KpxDataType;
typedef uint32_t KpxPropertyEvent;
typedef uint32_t KpxObjectEvent;
typedef uint32_t KpxStateEvent;

#define KPX_ERR_OK 0x00000000u
#define KPX_ERR_INTERNAL_ERROR 0x00000002u
#define KPX_ERR_NOT_SUPPORTED 0x00000007u
/* The camera refuses the value or the parameter. */
#define KPX_ERR_INVALID_PARAMETER 0x00000060u
#define KPX_ERR_INVALID_HANDLE 0x00000061u
#define KPX_ERR_INVALID_POINTER 0x00000062u
/* A buffer size that does not match the property's size. */
#define KPX_ERR_INVALID_LENGTH 0x00000063u
#define KPX_ERR_INVALID_INDEX 0x00000064u
#define KPX_ERR_NOT_INITIALIZED 0x00000070u
#define KPX_ERR_DEVICE_NOT_FOUND 0x00000080u
#define KPX_ERR_DEVICE_BUSY 0x00000081u
#define KPX_ERR_COMM_PORT_IS_IN_USE 0x000000C0u
#define KPX_ERR_SESSION_NOT_OPEN 0x00002003u
#define KPX_ERR_PROPERTY_READ_ONLY 0x00002005u
/* The property exists but is not available in the camera's current mode. */
#define KPX_ERR_PROPERTY_UNAVAILABLE 0x00002019u
/* Push to focus found nothing to do; callers count it as done. */
#define KPX_ERR_FOCUS_NOT_NEEDED 0x00008D01u
/* No new live-view image since the last download. */
#define KPX_ERR_OBJECT_NOTREADY 0x0000A102u

#define kKpxDataType_String 2u
#define kKpxDataType_Int32 8u
#define kKpxDataType_UInt32 9u
/* A fixed-size record, such as the seven uint32 of the UTC time. */
#define kKpxDataType_Struct 20u

/* Writing 1 prepares the camera for video recording. */
#define kKpxPropID_RecordingSetup 0x0000000Bu
/* Text, NUL-terminated; read only. */
#define kKpxPropID_SerialNumber 0x00000015u
#define kKpxPropID_PictureStyle 0x00000114u
#define kKpxPropID_ISOSpeed 0x00000402u
#define kKpxPropID_Av 0x00000405u
#define kKpxPropID_Tv 0x00000406u
#define kKpxPropID_ExposureCompensation 0x00000407u
#define kKpxPropID_WhiteBalance 0x00000502u
#define kKpxPropID_ColorTemperature 0x00000503u
/* Live-view output bits (kKpxEvfOutput_); live view runs while one is set. */
#define kKpxPropID_EvfOutputDevice 0x00000500u
/* 4 records, 0 stops. */
#define kKpxPropID_Record 0x00000510u
/* The description's first value is the number of zoom positions; the
 * value is a position from 0 to that number - 1. */
#define kKpxPropID_Zoom 0x00000600u
/* 1 open, 0 closed; read only. Only cameras that start live view through
 * remote shooting have it. */
#define kKpxPropID_LensBarrel 0x00000605u
/* Seven uint32 (year, month, day, hour, minute, second, 0): 28 bytes. A
 * 4-byte write sets it from seconds since 1970 instead. */
#define kKpxPropID_UTCTime 0x01000016u
/* Minutes east of UTC, 4 bytes. */
#define kKpxPropID_TimeZone 0x01000017u
/* 1 while summer time applies, 4 bytes. */
#define kKpxPropID_SummerTimeSetting 0x01000018u

/* Full-size live view. */
#define kKpxEvfOutput_Full 0x02u
/* Low-resolution live view, meant for wireless cameras. */
#define kKpxEvfOutput_Low 0x08u

#define kKpxCameraCommand_ExtendShutdownTimer 0x00000001u
/* Parameter 1 presses, 0 releases. */
#define kKpxCameraCommand_PushToFocus 0x00000004u
/* Parameter 1 opens the lens barrel (and so allows live view), 0 closes it. */
#define kKpxCameraCommand_RemoteShooting 0x0000010Fu

#define kKpxPropertyEvent_All 0x00000100u
#define kKpxPropertyEvent_PropertyChanged 0x00000101u
#define kKpxObjectEvent_All 0x00000200u
#define kKpxStateEvent_All 0x00000300u
/* The camera is gone; its ref answers KPX_ERR_DEVICE_NOT_FOUND from now on. */
#define kKpxStateEvent_Shutdown 0x00000301u
/* The camera will power off soon unless its shutdown timer is extended. */
#define kKpxStateEvent_WillSoonShutDown 0x00000303u

#define kKpxDeviceSubType_Usb 1u

typedef struct {
    /* How the camera is attached; for people, not for parsing. */
    char connection[256];
    /* The model name, NUL-terminated. */
    char deviceDescription[256];
    /* kKpxDeviceSubType_Usb, or any other value for a wireless camera. */
    uint32_t deviceSubType;
    uint32_t reserved;
} KpxDeviceInfo;

#define kKpxPropertyDescMaxValues 128

typedef struct {
    int32_t kind;
    int32_t access;
    /* How many of `values` are the allowed values (0 to 128). */
    int32_t count;
    int32_t values[128];
} KpxPropertyDesc;

/* Handlers run on the SDK's own thread, never inside an SDK call and never
 * while the SDK holds a lock of its own, so they may call the SDK. Their
 * result is not looked at. */
typedef KpxError (*KpxCameraAddedHandler)(void* context);
typedef KpxError (*KpxPropertyEventHandler)(
    KpxPropertyEvent event, KpxPropertyID property, uint32_t parameter, void* context);
typedef KpxError (*KpxObjectEventHandler)(KpxObjectEvent event, KpxBaseRef object, void* context);
typedef KpxError (*KpxStateEventHandler)(KpxStateEvent event, uint32_t parameter, void* context);

KpxError KpxInitializeSDK(void);
KpxError KpxTerminateSDK(void);

/* A null handler or context detaches. Detaching waits for a callback of the
 * same kind that is running, unless it is called from inside a callback. */
KpxError KpxSetCameraAddedHandler(KpxCameraAddedHandler handler, void* context);

KpxError KpxGetCameraList(KpxCameraListRef* outList);
KpxError KpxGetChildCount(KpxBaseRef ref, int32_t* outCount);
KpxError KpxGetChildAtIndex(KpxBaseRef ref, int32_t index, KpxBaseRef* outRef);
KpxError KpxRelease(KpxBaseRef ref);

/* Needs no session. */
KpxError KpxGetDeviceInfo(KpxCameraRef camera, KpxDeviceInfo* outInfo);

/* Property, command and live-view calls need an open session. */
KpxError KpxOpenSession(KpxCameraRef camera);
KpxError KpxCloseSession(KpxCameraRef camera);

KpxError KpxGetPropertySize(
    KpxBaseRef ref, KpxPropertyID property, int32_t parameter, KpxDataType* outType, uint32_t* outSize);
/* `size` must be at least the property's size for a read, and exactly it for
 * a write (the UTC time also takes 4 bytes). */
KpxError KpxGetPropertyData(
    KpxBaseRef ref, KpxPropertyID property, int32_t parameter, uint32_t size, void* outData);
KpxError KpxSetPropertyData(
    KpxBaseRef ref, KpxPropertyID property, int32_t parameter, uint32_t size, const void* data);
KpxError KpxGetPropertyDesc(KpxBaseRef ref, KpxPropertyID property, KpxPropertyDesc* outDesc);

KpxError KpxSendCommand(KpxCameraRef camera, KpxCameraCommand command, int32_t parameter);

/* `event` is kKpxPropertyEvent_All, kKpxObjectEvent_All or kKpxStateEvent_All.
 * A null handler or context detaches; detaching waits for any callback of that
 * camera that is running, unless it is called from inside a callback. A camera
 * that is gone can still be detached. */
KpxError KpxSetPropertyEventHandler(
    KpxCameraRef camera, KpxPropertyEvent event, KpxPropertyEventHandler handler, void* context);
KpxError KpxSetObjectEventHandler(
    KpxCameraRef camera, KpxObjectEvent event, KpxObjectEventHandler handler, void* context);
KpxError KpxSetCameraStateEventHandler(
    KpxCameraRef camera, KpxStateEvent event, KpxStateEventHandler handler, void* context);

/* A growing memory stream; `bufferSize` is a hint (0 is usual). */
KpxError KpxCreateMemoryStream(uint64_t bufferSize, KpxStreamRef* outStream);
KpxError KpxCreateEvfImageRef(KpxStreamRef stream, KpxEvfImageRef* outImage);
/* Puts the newest live-view JPEG into the image's stream, or answers
 * KPX_ERR_OBJECT_NOTREADY when there is none since the last download. */
KpxError KpxDownloadEvfImage(KpxCameraRef camera, KpxEvfImageRef image);
/* The stream's bytes; valid until the stream is released or written again. */
KpxError KpxGetPointer(KpxStreamRef stream, const void** outPointer);
KpxError KpxGetLength(KpxStreamRef stream, uint64_t* outLength);

#ifdef __cplusplus
}
#endif
