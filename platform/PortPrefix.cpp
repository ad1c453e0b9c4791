/*
 * Joins a kind to QVX_PORT_PREFIX, held in one static string.
 */
#include "platform/PortPrefix.h"

const std::string& PortPrefix()
{
    static const std::string prefix = QVX_PORT_PREFIX;
    return prefix;
}

std::string PortName(const std::string& kind)
{
    return PortPrefix() + ".Tavimo." + kind;
}
