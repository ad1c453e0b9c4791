/*
 * Vets a helper's reply in place: the response code is tested first, then the texts of cameras[0],
 * and the first failure rewrites the code to ERROR and returns false.
 */
#include "camera/ProxyResponse.h"

#include "core/Logger.h"
#include "core/Utf8.h"

#include <string>

using qvxapi::APIResponse;

namespace {

bool IsKnownCode(APIResponse::ResponseCode code)
{
    return code == APIResponse::SUCCESS || code == APIResponse::ERROR
        || code == APIResponse::ERROR_INVALID_COMMAND;
}

// What a reply may name: whatever a command may carry, absence included.
bool IsReplyText(const std::string& text, size_t most)
{
    // The limit counts bytes, not characters; the text is valid UTF-8 when the repair leaves it
    // unchanged.
    return text.size() <= most && MakeValidUtf8(text) == text;
}

} // namespace

bool ValidateProxyResponse(APIResponse* response)
{
    if (response == nullptr)
        return false;
    if (!IsKnownCode(response->response_code())) {
        Logger::Log(
            "ValidateProxyResponse: unknown response code " + std::to_string(response->response_code()),
            kLogError);
        // The log call above reads the unknown code, so it has to come before this overwrite.
        response->set_response_code(APIResponse::ERROR);
        return false;
    }
    // The size test comes first because cameras(0) needs an entry; a reply without cameras passes.
    if (response->cameras_size() > 0
        && (!IsReplyText(response->cameras(0).model_name(), kMaxPeerTextBytes - kWifiSuffixBytes)
            || !IsReplyText(response->cameras(0).serial_number(), kMaxPeerTextBytes))) {
        response->set_response_code(APIResponse::ERROR);
        Logger::Log("ValidateProxyResponse: invalid camera in proxy reply", kLogError);
        return false;
    }
    return true;
}
