#include "core/PortNames.h"

const std::string& PortPrefix()
{
    static const std::string prefix = QVX_PORT_PREFIX;
    return prefix;
}

std::string PortName(const std::string& kind)
{
    return PortPrefix() + ".Tavimo." + kind;
}

std::string PortName(const std::string& kind, const std::string& id)
{
    return PortName(kind) + "." + id;
}
