#include "camera/ProxyResponse.h"

#include "core/Logger.h"

#include <string>

using qvxapi::APIResponse;

bool ValidateProxyResponse(APIResponse* response)
{
    if (response == nullptr)
        return false;
    switch (response->response_code()) {
    case APIResponse::SUCCESS:
    case APIResponse::ERROR:
    case APIResponse::ERROR_INVALID_COMMAND:
        return true;
    default:
        Logger::Log(
            "ValidateProxyResponse: unknown response code " + std::to_string(response->response_code()),
            kLogError);
        response->set_response_code(APIResponse::ERROR);
        return false;
    }
}
