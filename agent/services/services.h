// The auxiliary host services the server owns as one object: attachment uploads and the client
// diagnostics log (the permission preflight keeps no state). Safe from any thread.
#pragma once

#include <string>

#include "services/diagnostics.h"
#include "services/uploads.h"

namespace wendloft::services {

struct Services {
  // `hostId` is written on every diagnostics line. Upload folders abandoned by an earlier run
  // are removed here, at start-up.
  explicit Services(std::string hostId) : diagnostics(std::move(hostId)) {
    uploads.removeAbandonedFolders();
  }

  AttachmentUploads uploads;
  ClientDiagnostics diagnostics;
};

}  // namespace wendloft::services
