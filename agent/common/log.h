// Log lines for people reading the agent's standard error: each line is prefixed with the
// local date and time ("2024/05/01 09:30:00 "). Safe from any thread: one write per line.
#pragma once

#include <string_view>

namespace wendloft::log {

void line(std::string_view text);
// Logs the line and ends the process with status 1 (without running destructors).
[[noreturn]] void fatal(std::string_view text);
// Runs just before a fatal exit, so children such as a tunnel are not left behind.
void setBeforeFatalExit(void (*hook)());

}  // namespace wendloft::log
