// The SDK's callbacks for one camera, attached with the Camera as context:
// property changes (settings, lens barrel, live-view output), state events
// (gone, shutting down soon) and object events (ignored). They run on the
// SDK's threads and never let an exception out.
#pragma once

#include "platform/kpxkit/KPXKIT.h"

KpxError HandlePropertyEvent(
    KpxPropertyEvent event, KpxPropertyID property, uint32_t parameter, void* context);
KpxError HandleObjectEvent(KpxObjectEvent event, KpxBaseRef object, void* context);
KpxError HandleStateEvent(KpxStateEvent event, uint32_t parameter, void* context);
