// A protocol session for tests that serve requests without a transport: it drops what is
// written to it.
#pragma once

#include <string_view>

#include "server/session.h"

namespace wendloft::testing {

class NullSession : public server::ProtocolSession {
 public:
  void writeJSON(std::string_view) override {}
};

}  // namespace wendloft::testing
