// What the host window shows, chosen from the preferences and the controller's published state:
// every text, its symbol, its tint and whether a control is visible or enabled. Pure functions
// without any widget, so the rules are tested without a display. Any thread.
#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QStringList>
#include <QTimeZone>
#include <optional>
#include <vector>

#include "host_types.h"

namespace wendloft::host::window {

// A colour by meaning; the window maps each to one concrete colour in one place.
enum class Tint { primary, secondary, accent, green, yellow, orange, red };

// A text with its symbol (a system symbol name; the window maps names to icons) and tint.
struct Decorated {
  QString text;
  QString symbol;
  Tint tint = Tint::secondary;
  bool operator==(const Decorated&) const = default;
};

// Everything the state-dependent texts read, copied from the preferences and the controller.
struct ViewInputs {
  AgentRunState state;
  HostingMode mode = HostingMode::lan;
  bool ngrokTunnelEnabled = false;
  bool lanBindAll = true;
  std::optional<QString> resolvedLANAddress;
  QString tunnelState = "disabled";
  QString tunnelPublicURL;
  QString tunnelLastError;
};

// The run-state word and status dot of the header and the toolbar.
QString runStateWord(const AgentRunState& state);
Tint runStateTint(const AgentRunState& state);
QString statusHeadline(const ViewInputs& in);
// Running controls ("Agent …", "Restart Hosting", "Stop") rather than "Start hosting".
bool showsRunningControls(const AgentRunState& state);
QString agentBuildText(const QString& runningAgentBuild);
// The preference changes that restart the agent do so only while it starts or runs.
bool restartsOnChange(const AgentRunState& state);

// Connection card.
QString modeDescription(HostingMode mode);
QString relayVersionDescription(HostRelayVersion version);
bool showsRelayFields(HostingMode mode);
bool showsRelayURLNote(const AgentRunState& state);
bool bindAllEnabled(bool ngrokTunnelEnabled);
bool showsAuthtokenField(bool ngrokTunnelEnabled);
bool showsTunnelRow(const QString& tunnelState);
QString tunnelStatusText(const QString& tunnelState, const QString& publicURL,
                         const QString& lastError);

// Readiness card.
QString credentialValueText(const QString& value);
bool showsRelaySessionRow(HostingMode mode);
QString loginItemFailure(const QString& description);

// Pinned folders card.
std::optional<Decorated> preflightSummary(const std::vector<HostPermissionPreflightItem>& items);
Decorated statusBadge(HostPermissionPreflightStatus status);
// The first preflight item for exactly this path.
const HostPermissionPreflightItem* preflightItemFor(
    const std::vector<HostPermissionPreflightItem>& items, const QString& path);
bool offersGrant(const HostPermissionPreflightItem& item);
QString folderName(const QString& path);
bool checkAccessEnabled(const QStringList& workspaces);
bool showsClearAll(const QStringList& workspaces);
// The chooser's folders appended in its order, skipping any text already pinned.
QStringList withPickedFolders(const QStringList& workspaces, const QStringList& picked);
QStringList withoutFolder(const QStringList& workspaces, const QString& path);
QString folderChooserMessage();

// Setup link panel.
QString setupInstruction(const ViewInputs& in);
struct Placeholder {
  QString title;
  QString message;
  bool operator==(const Placeholder&) const = default;
};
Placeholder setupLinkPlaceholder(const ViewInputs& in);
// The expiry line of a link; nothing when its expiry cannot be read. The time is shown as a
// short time of day in `zone`, written as `locale` writes it.
std::optional<QString> expiryLine(const QString& link, const QTimeZone& zone,
                                  const QLocale& locale);
QString copyButtonText(bool copied);
QString copyButtonSymbol(bool copied);
// The text cut in its middle to at most `maxChars` characters, with "…" where it was cut.
QString elideMiddle(const QString& text, qsizetype maxChars);

// Log tail.
bool isErrorLine(const QString& line);

}  // namespace wendloft::host::window
