// The host window's texts, symbols, tints and visibility rules. Pure; any thread.
#include "window_texts.h"

#include <QFileInfo>
#include <algorithm>

#include "setup_link.h"

namespace wendloft::host::window {
namespace {

using Kind = AgentRunState::Kind;

// In relay mode the ngrok flag has no effect, even when it is set.
bool tunnelOn(const ViewInputs& in) { return in.mode == HostingMode::lan && in.ngrokTunnelEnabled; }

}  // namespace

// The switch has no default, so a kind added later without a case here would show as empty text.
QString runStateWord(const AgentRunState& state) {
  switch (state.kind) {
    case Kind::stopped:
      return "Stopped";
    case Kind::starting:
      return "Starting…";
    case Kind::running:
      return "Running";
    case Kind::failed:
      return "Error";
  }
  return {};
}

Tint runStateTint(const AgentRunState& state) {
  switch (state.kind) {
    case Kind::stopped:
      return Tint::secondary;
    case Kind::starting:
      return Tint::orange;
    case Kind::running:
      return Tint::green;
    case Kind::failed:
      return Tint::red;
  }
  return Tint::secondary;
}

// Stopped, starting and failed are settled by the run state alone. Only a running agent goes on to
// the mode, then the tunnel, then the listening address.
QString statusHeadline(const ViewInputs& in) {
  switch (in.state.kind) {
    case Kind::stopped:
      return "Not hosting";
    case Kind::starting:
      return "Starting host agent…";
    case Kind::failed:
      return in.state.message;
    case Kind::running:
      break;
  }
  // Tested before the ngrok flag, so a flag left on while in relay mode does not change the
  // headline.
  if (in.mode == HostingMode::relay) return "Hosting via relay";
  if (!in.ngrokTunnelEnabled) {
    // Loopback-only listening wins over a resolved address; the address is shown only when all
    // interfaces are bound.
    if (!in.lanBindAll) return "Hosting on 127.0.0.1 (local-machine testing)";
    if (in.resolvedLANAddress) return "Hosting on " + *in.resolvedLANAddress;
    return "Hosting on LAN";
  }
  if (in.tunnelState == "online") return "Hosting via ngrok tunnel";
  if (in.tunnelState == "failed") {
    return in.tunnelLastError.isEmpty() ? QString("Ngrok tunnel failed") : in.tunnelLastError;
  }
  // Reached for every tunnel state other than "online" and "failed", "disabled" included.
  return "Starting ngrok tunnel...";
}

bool showsRunningControls(const AgentRunState& state) { return state.kind == Kind::running; }

QString agentBuildText(const QString& runningAgentBuild) { return "Agent " + runningAgentBuild; }

// Wider than showsRunningControls: an agent that is still starting counts here as well.
bool restartsOnChange(const AgentRunState& state) {
  return state.kind == Kind::starting || state.kind == Kind::running;
}

QString modeDescription(HostingMode mode) {
  return mode == HostingMode::lan
             ? "iPad connects directly on LAN or through your ngrok tunnel."
             : "Routes through the configured relay so the iPad works from anywhere.";
}

QString relayVersionDescription(HostRelayVersion version) {
  return version == HostRelayVersion::goV1 ? "Go relay service. Uses the v1 forwarding path."
                                           : "Elixir relay service. Uses the v2 resume-aware path.";
}

bool showsRelayFields(HostingMode mode) { return mode == HostingMode::relay; }

bool showsRelayURLNote(const AgentRunState& state) { return state.kind == Kind::running; }

// The tunnel always listens on loopback, so the choice of interfaces means nothing then.
bool bindAllEnabled(bool ngrokTunnelEnabled) { return !ngrokTunnelEnabled; }

bool showsAuthtokenField(bool ngrokTunnelEnabled) { return ngrokTunnelEnabled; }

// Only the exact text "disabled" hides the row; an empty state shows it.
bool showsTunnelRow(const QString& tunnelState) { return tunnelState != "disabled"; }

// The public URL and the last error replace the plain words once they are filled in. A state name
// not listed here reads as "Disabled".
QString tunnelStatusText(const QString& tunnelState, const QString& publicURL,
                         const QString& lastError) {
  if (tunnelState == "online") return publicURL.isEmpty() ? QString("Online") : publicURL;
  if (tunnelState == "failed") return lastError.isEmpty() ? QString("Failed") : lastError;
  if (tunnelState == "starting") return "Starting";
  return "Disabled";
}

// An empty value means that the credential does not exist yet, and the row then says when it will.
QString credentialValueText(const QString& value) {
  return value.isEmpty() ? QString("Created on start") : value;
}

bool showsRelaySessionRow(HostingMode mode) { return mode == HostingMode::relay; }

QString loginItemFailure(const QString& description) {
  return "Login item update failed: " + description;
}

// One blocked folder decides the summary, however many others are ready. A list with neither
// status, such as an empty one or one with only missing folders, gives nothing.
std::optional<Decorated> preflightSummary(const std::vector<HostPermissionPreflightItem>& items) {
  auto any = [&](HostPermissionPreflightStatus status) {
    return std::any_of(items.begin(), items.end(),
                       [&](const auto& item) { return item.status == status; });
  };
  if (any(HostPermissionPreflightStatus::blocked)) {
    return Decorated{
        "Some folders require Mac preflight. Grant access here before working from the iPad.",
        "exclamationmark.triangle.fill", Tint::orange};
  }
  if (any(HostPermissionPreflightStatus::ready)) {
    return Decorated{"Pinned folders are ready for remote work.", "checkmark.circle.fill",
                     Tint::secondary};
  }
  return std::nullopt;
}

// Only blocked and ready also appear in preflightSummary; the other three statuses show up in the
// folder's own badge alone. Ready is green here but secondary in the summary.
Decorated statusBadge(HostPermissionPreflightStatus status) {
  switch (status) {
    case HostPermissionPreflightStatus::ready:
      return {"Ready", "checkmark.circle.fill", Tint::green};
    case HostPermissionPreflightStatus::readOnly:
      return {"Read only", "lock.circle", Tint::yellow};
    case HostPermissionPreflightStatus::blocked:
      return {"Requires Mac preflight", "exclamationmark.triangle.fill", Tint::orange};
    case HostPermissionPreflightStatus::missing:
      return {"Missing", "xmark.circle.fill", Tint::red};
    case HostPermissionPreflightStatus::notDirectory:
      return {"Not a folder", "xmark.circle.fill", Tint::red};
  }
  return {};
}

// Compares the path text exactly and returns the first match. The pointer leads into the caller's
// vector, so it is valid only until that vector is changed or destroyed.
const HostPermissionPreflightItem* preflightItemFor(
    const std::vector<HostPermissionPreflightItem>& items, const QString& path) {
  for (const auto& item : items) {
    if (item.path == path) return &item;
  }
  return nullptr;
}

// A grant is offered only for an existing folder without one; the status plays no part, so a ready
// folder without a grant qualifies too.
bool offersGrant(const HostPermissionPreflightItem& item) {
  return item.exists && item.isDirectory && !item.hasGrant;
}

// The trailing slashes go first because QFileInfo finds no file name after a final slash: "/a/b/"
// gives "b". The size test keeps the root as "/".
QString folderName(const QString& path) {
  QString trimmed = path;
  while (trimmed.size() > 1 && trimmed.endsWith('/')) trimmed.chop(1);
  const QString name = QFileInfo(trimmed).fileName();
  // The root has no file name, so the path itself is shown.
  return name.isEmpty() ? trimmed : name;
}

bool checkAccessEnabled(const QStringList& workspaces) { return !workspaces.isEmpty(); }

bool showsClearAll(const QStringList& workspaces) { return !workspaces.isEmpty(); }

// Keeps the existing order and appends new folders in the order picked. The check runs against the
// growing result, so a folder picked twice is added once: "/a" with picks "/b", "/a", "/b" gives
// "/a", "/b".
QStringList withPickedFolders(const QStringList& workspaces, const QStringList& picked) {
  QStringList result = workspaces;
  for (const QString& path : picked) {
    if (!result.contains(path)) result << path;
  }
  return result;
}

// Removes every copy of exactly this text; "/a/" stays when "/a" is removed.
QStringList withoutFolder(const QStringList& workspaces, const QString& path) {
  QStringList result = workspaces;
  result.removeAll(path);
  return result;
}

QString folderChooserMessage() {
  return QString("Choose one or more folder shortcuts. ") + kHostName +
         " can still open folders from the iPad.";
}

QString setupInstruction(const ViewInputs& in) {
  // Tested before the loopback case, so a LAN setup with the tunnel on never gets the
  // local-testing text.
  if (tunnelOn(in)) {
    return "Scan with the iPad camera, or open this link on the iPad to connect through the "
           "ngrok tunnel.";
  }
  // The colon in the prefix means that the address is expected with its port; a bare loopback
  // address would not match.
  if (in.resolvedLANAddress && in.resolvedLANAddress->startsWith("127.0.0.1:")) {
    return "Local-machine testing link. Turn on Listen on all interfaces to connect from a "
           "physical iPad.";
  }
  return "Scan with the iPad camera, or open this link on the iPad to connect.";
}

// Tells apart a tunnel that has failed, one whose public URL is still awaited, and everything
// else. The tunnel texts need a running agent; before that the user is asked to start hosting,
// with the tunnel on or off.
Placeholder setupLinkPlaceholder(const ViewInputs& in) {
  if (tunnelOn(in) && in.state.kind == Kind::running) {
    if (in.tunnelState == "failed") {
      return {"Ngrok tunnel failed.",
              in.tunnelLastError.isEmpty()
                  ? QString("Check ngrok status, or add an authtoken for a more stable tunnel.")
                  : in.tunnelLastError};
    }
    return {"Waiting for ngrok tunnel.", "The QR code appears after ngrok returns a public URL."};
  }
  return {"Start hosting to generate a setup link.",
          "Pick a hosting mode on the left and press Start."};
}

// Gives no line at all when setupLinkExpiry finds no usable expiry in the link.
std::optional<QString> expiryLine(const QString& link, const QTimeZone& zone,
                                  const QLocale& locale) {
  const std::optional<QDateTime> expiry = setupLinkExpiry(link);
  if (!expiry) return std::nullopt;
  // The expiry arrives in UTC and only its time of day is shown: 10:05 UTC reads as 12:05 in a
  // zone two hours ahead, written in the locale's short format.
  const QTime local = expiry->toTimeZone(zone).time();
  return "Setup link expires " + locale.toString(local, QLocale::ShortFormat) +
         ". Rotation revokes trusted devices and existing setup links.";
}

QString copyButtonText(bool copied) { return copied ? "Copied" : "Copy link"; }

QString copyButtonSymbol(bool copied) { return copied ? "checkmark" : "doc.on.doc"; }

// The result, ellipsis included, is exactly maxChars long when a positive limit cuts the text.
// "abcdefghij" with a limit of 8 keeps 7 characters, 4 from the start and 3 from the end:
// "abcd…hij".
QString elideMiddle(const QString& text, qsizetype maxChars) {
  if (text.size() <= maxChars) return text;
  // There is no room for text beside the ellipsis: a limit of 1 gives the ellipsis alone, 0 an
  // empty text.
  if (maxChars <= 1) return QString("…").left(maxChars);
  const qsizetype kept = maxChars - 1;
  // Rounding up gives the odd character to the start.
  const qsizetype head = (kept + 1) / 2;
  return text.left(head) + "…" + text.right(kept - head);
}

// Matches anywhere in the line and in any letter case, so "0 errors" counts as well.
bool isErrorLine(const QString& line) { return line.toLower().contains("error"); }

}  // namespace wendloft::host::window
