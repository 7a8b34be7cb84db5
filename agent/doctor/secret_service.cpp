/*
 * Reports whether a Secret Service is available for the host app's credentials by running
 * dbus-send against the session bus and reading what it prints. secretServiceCheck() does the
 * outside work and gathers at most two answers; secretServiceFromAnswers() turns them into the
 * check without touching the system, so the verdict depends on its arguments alone. The second
 * question is put only when the first was answered without "boolean true". On macOS no process is
 * run and the check is ok at once.
 */
#include "doctor/secret_service.h"

#include <exception>

#include "doctor/report.h"
#include "doctor/tools.h"
#include "platform/executables.h"
#include "platform/process.h"

namespace wendloft::doctor {

namespace {

constexpr std::string_view kInstallHint =
    "the host app keeps its credentials in the Secret Service: install gnome-keyring (or turn "
    "on KeePassXC's Secret Service integration) in your desktop session";

// Leaves status and summary for the caller to fill in. required stays false on all paths, so even
// a failed result is marked as optional.
protocol::DoctorCheck hostCheck() {
  protocol::DoctorCheck check;
  check.name = "secret service";
  check.kind = "host";
  check.required = false;
  return check;
}

// Folds a timeout, a non-zero exit and a thrown std::exception into answered == false with the
// reason in error, so callers need to test only the flag.
BusAnswer ask(const std::string& dbusSend, const std::string& member,
              const std::vector<std::string>& arguments, std::chrono::milliseconds limit) {
  platform::ProcessOptions options;
  options.argv = {dbusSend,
                  "--session",
                  "--print-reply",
                  "--reply-timeout=" + std::to_string(limit.count()),
                  "--dest=org.freedesktop.DBus",
                  "/org/freedesktop/DBus",
                  "org.freedesktop.DBus." + member};
  // dbus-send takes the message contents after the member name, each as type:value, for example
  // string:org.freedesktop.secrets, so these have to come last.
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  BusAnswer answer;
  try {
    // A little longer than the reply limit, so dbus-send can say why it gave up.
    const auto result =
        platform::runProcess(options, "", limit + std::chrono::milliseconds(100), 64 * 1024);
    // Tested before the exit status, so a run that was cut off is reported as a timeout whatever
    // status it ended with.
    if (result.timedOut) {
      answer.error = "no answer within " + std::to_string(limit.count()) + " ms";
    } else if (result.exitStatus != 0) {
      answer.error = firstLine(result.err);
      if (answer.error.empty()) answer.error = "dbus-send failed (" + result.ended.text() + ")";
    } else {
      answer.answered = true;
      answer.out = result.out;
    }
  } catch (const std::exception& e) {
    answer.error = e.what();
  }
  return answer;
}

}  // namespace

protocol::DoctorCheck secretServiceFromAnswers(const std::optional<std::string>& dbusSend,
                                               const BusAnswer& owner,
                                               const std::optional<BusAnswer>& activatable) {
  protocol::DoctorCheck check = hostCheck();
  if (!dbusSend) {
    check.status = std::string(kUnknown);
    check.summary = "unknown: dbus-send was not found to ask the session bus";
    check.hint = std::string(kInstallHint);
    return check;
  }
  check.path = *dbusSend;
  if (!owner.answered) {
    // A silent bus says nothing about the service itself, so the result is unknown and not failed.
    check.status = std::string(kUnknown);
    check.summary = "unknown: the session bus did not answer (" + owner.error + ")";
    check.hint = std::string(kInstallHint);
    return check;
  }
  if (owner.out.find("boolean true") != std::string::npos) {
    check.status = std::string(kOk);
    check.summary = std::string(kSecretServiceName) + " runs on the session bus";
    return check;
  }
  const std::string quoted = "\"" + std::string(kSecretServiceName) + "\"";
  // The quotes are part of the search so that only the whole name matches: a longer listed name
  // that merely begins with org.freedesktop.secrets does not count.
  if (activatable && activatable->answered && activatable->out.find(quoted) != std::string::npos) {
    check.status = std::string(kOk);
    check.summary = std::string(kSecretServiceName) + " starts on demand on the session bus";
    return check;
  }
  check.status = std::string(kFailed);
  check.summary = "no " + std::string(kSecretServiceName) + " on the session bus";
  check.hint = std::string(kInstallHint);
  return check;
}

protocol::DoctorCheck secretServiceCheck(std::chrono::milliseconds limit) {
#if defined(__APPLE__)
  (void)limit;
  protocol::DoctorCheck check = hostCheck();
  check.status = std::string(kOk);
  check.summary = "the macOS Keychain";
  return check;
#else
  const auto dbusSend = platform::findExecutable("dbus-send");
  // The empty owner answer is never read: without a program path the verdict returns before
  // looking at it.
  if (!dbusSend) return secretServiceFromAnswers(dbusSend, {}, std::nullopt);
  // Each question gets half the time, so both together stay within the limit.
  const auto half = limit / 2;
  const BusAnswer owner =
      ask(*dbusSend, "NameHasOwner", {"string:" + std::string(kSecretServiceName)}, half);
  std::optional<BusAnswer> activatable;
  // When the first question got no reply, a second would only spend more time, and the verdict is
  // already unknown.
  if (owner.answered && owner.out.find("boolean true") == std::string::npos) {
    activatable = ask(*dbusSend, "ListActivatableNames", {}, half);
  }
  return secretServiceFromAnswers(dbusSend, owner, activatable);
#endif
}

}  // namespace wendloft::doctor
