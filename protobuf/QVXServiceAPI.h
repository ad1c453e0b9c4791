// The service's protocol messages: commands, replies, notices and saved records.
// Everything that speaks to other processes or to the save files includes this.
#pragma once

#include "QVXServiceAPI.pb.h"

namespace qvxapi = qvxservice::common::protobuf;
