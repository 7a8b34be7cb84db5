// The agent's version and the commit it was built from, both fixed when the build was
// configured. Constant; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace wendloft::build {

// "0.1.0".
std::string_view version();
// The abbreviated commit the build was configured from; empty when it was not known then
// (a source tree without git).
std::string_view commit();
// "wendloft-agent 0.1.0 (build 4509a0b1c2d3)", or "(build unknown)" without a commit.
std::string versionLine();

}  // namespace wendloft::build
