// Registers the workspace and file operations with the dispatcher.
#pragma once

#include "server/dispatcher.h"
#include "workspace/manager.h"

namespace wendloft::workspace {

void registerOperations(server::Dispatcher& dispatcher, Manager& manager);

}  // namespace wendloft::workspace
