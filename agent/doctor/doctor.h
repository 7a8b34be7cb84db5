// `wendloft-agent doctor`: every check a new user needs, run at once where they wait on other
// programs or the network, gathered in one report for the chosen serving mode. Called once
// from the command line; blocks its caller for at most about a second.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "protocol/doctor_records.h"

namespace wendloft::doctor {

// How long a version question, the session bus or the relay may take.
inline constexpr std::chrono::milliseconds kProbeLimit{700};

struct Inputs {
  bool stdio = false;
  std::string tunnelMode;     // as given; "ngrok" in any case and spacing is the one known
  std::string addr;           // --addr as given
  std::string listenAddress;  // where the agent would listen; empty when addr is not host:port
  std::string relayUrl;
  std::string relaySession;
  std::string stateFolder;                    // ~/.wendloft; empty when the home folder is unknown
  std::string trustStore;                     // the trusted-device file
  std::string approvalFolder;                 // where the approval socket is made
  std::vector<std::string> workspaces;        // --workspace roots as given
  std::vector<std::string> allowedLocations;  // the allowed project locations
  bool allowedFromEnvironment = false;
  std::chrono::milliseconds probeLimit = kProbeLimit;
};

// "stdio", "tunnel" or "network".
std::string modeName(const Inputs& inputs);

protocol::DoctorReport run(const Inputs& inputs);

}  // namespace wendloft::doctor
