/*
 * Adds a dot and the id to the one-argument PortName's result.
 */
#include "core/PortNames.h"

std::string PortName(const std::string& kind, const std::string& id)
{
    return PortName(kind) + "." + id;
}
