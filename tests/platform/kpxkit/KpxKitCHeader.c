/* The SDK header is C: this file fails to build when it stops being so. */
#include "platform/kpxkit/KPXKIT.h"

#include <stddef.h>

size_t KpxTestPropertyDescSizeInC(void);
size_t KpxTestDeviceInfoSizeInC(void);

size_t KpxTestPropertyDescSizeInC(void)
{
    return sizeof(KpxPropertyDesc);
}

size_t KpxTestDeviceInfoSizeInC(void)
{
    return sizeof(KpxDeviceInfo);
}
