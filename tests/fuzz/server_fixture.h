// The server the message targets talk to: the agent's full wiring over one small workspace in
// the fuzz process's private folder, with every operation that would write, start a program,
// watch files or walk the host's folders replaced by one that only decodes its payload. Made
// once per process; libFuzzer's one thread uses it.
#pragma once

#include <string_view>

#include "server/server.h"

namespace wendloft::fuzz {

const server::Server& fuzzServer();

// Aborts unless `line` is one JSON object: every answer the agent writes must be.
void expectJsonObject(std::string_view line);

}  // namespace wendloft::fuzz
