// Whether the host app can keep its credentials: on Linux, a Secret Service
// (org.freedesktop.secrets) running or startable on the session bus, asked with dbus-send under
// a short time limit; on macOS the Keychain is always there. Blocks its caller; safe from any
// thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "protocol/doctor_records.h"

namespace wendloft::doctor {

inline constexpr std::string_view kSecretServiceName = "org.freedesktop.secrets";

// One answer of dbus-send --print-reply: what it printed, or why there was none.
struct BusAnswer {
  bool answered = false;  // the bus replied
  std::string out;        // the printed reply
  std::string error;      // why there is no reply (no session bus, time limit)
};

// The check from the answers to NameHasOwner and (when the name has no owner) to
// ListActivatableNames; `dbusSend` is the program's path, or nothing when it was not found.
protocol::DoctorCheck secretServiceFromAnswers(const std::optional<std::string>& dbusSend,
                                               const BusAnswer& owner,
                                               const std::optional<BusAnswer>& activatable);

protocol::DoctorCheck secretServiceCheck(std::chrono::milliseconds limit);

}  // namespace wendloft::doctor
