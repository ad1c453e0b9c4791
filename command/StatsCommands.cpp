// The usage statistics commands of the command manager.
#include "command/APICommandManager.h"

using qvxapi::APICommand;
using qvxapi::APIResponse;

void APICommandManager::AddStatsCommands(HandlerTable& table)
{
    using M = APICommandManager;
    table.insert({
        {APICommand::ANALYTICS_GET_STATS, &M::GetStats},
        {APICommand::ANALYTICS_CLEAR_STATS, &M::ClearStats},
    });
}

void APICommandManager::GetStats(APICommand&, APIResponse& response)
{
    dataCollector.GetStats(&response);
    response.set_response_code(APIResponse::SUCCESS);
}

void APICommandManager::ClearStats(APICommand&, APIResponse& response)
{
    // Figures left in the file would come back with the next start.
    response.set_response_code(dataCollector.Clear(true) ? APIResponse::SUCCESS : APIResponse::ERROR);
}
