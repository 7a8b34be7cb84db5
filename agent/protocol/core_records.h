// Records of the protocol core: version negotiation, ping and host information.
#pragma once

#include <string>
#include <vector>

#include "protocol/envelope.h"
#include "protocol/record.h"

namespace wendloft::protocol {

// Carries a list of versions rather than one, so the host can choose. The record gives the order
// of the list no meaning and does not reject an empty one.
struct ClientHello {
  std::string appVersion;
  std::vector<int> supportedProtocolVersions;
  std::string deviceId;
  static constexpr auto fields() {
    return std::tuple{field("appVersion", &ClientHello::appVersion),
                      field("supportedProtocolVersions", &ClientHello::supportedProtocolVersions),
                      field("deviceId", &ClientHello::deviceId)};
  }
};

// A default-constructed hello already carries this build's protocol version, build and default
// capabilities, which are 1, "14" and claudeCode off. Only hostId has no useful default and must
// be filled in.
struct ServerHello {
  int protocolVersion = kProtocolVersion;
  std::string hostId;
  // Braces are needed here: std::string converts from a string_view only explicitly, so
  // initialising with an equals sign would not compile.
  std::string agentBuild{kAgentBuild};
  HostCapabilities capabilities;
  static constexpr auto fields() {
    return std::tuple{field("protocolVersion", &ServerHello::protocolVersion),
                      field("hostId", &ServerHello::hostId),
                      field("agentBuild", &ServerHello::agentBuild),
                      field("capabilities", &ServerHello::capabilities)};
  }
};

struct PingResponse {
  bool ok = true;
  // Zero doubles as "not set", because the key is registered with omitEmpty; ok is a plain field.
  double serverTime = 0;
  static constexpr auto fields() {
    return std::tuple{field("ok", &PingResponse::ok), omitEmpty("serverTime", &PingResponse::serverTime)};
  }
};

struct LanguageServerStatus {
  std::string language;
  std::string command;
  // Stays false unless a lookup sets it, so an unchecked server is reported as not installed.
  bool installed = false;
  static constexpr auto fields() {
    return std::tuple{field("language", &LanguageServerStatus::language),
                      field("command", &LanguageServerStatus::command),
                      field("installed", &LanguageServerStatus::installed)};
  }
};

struct TrustedDeviceInfo {
  std::string id;
  std::string name;
  // A plain field even when empty, so a device without a recorded time still has the key.
  std::string lastSeenAt;
  static constexpr auto fields() {
    return std::tuple{field("id", &TrustedDeviceInfo::id), field("name", &TrustedDeviceInfo::name),
                      field("lastSeenAt", &TrustedDeviceInfo::lastSeenAt)};
  }
};

// Repeats the four members of ServerHello with the same defaults, so a change to one of them
// usually belongs in both records. An empty languageServers list keeps its key, while an empty
// trustedDevices list is left out, and a reader cannot tell "none" from "not reported".
struct HostInfoResponse {
  int protocolVersion = kProtocolVersion;
  std::string hostId;
  std::string agentBuild{kAgentBuild};
  HostCapabilities capabilities;
  std::vector<LanguageServerStatus> languageServers;
  std::vector<TrustedDeviceInfo> trustedDevices;
  // The three relay members are omitted independently when empty; nothing here makes them appear
  // together.
  std::string relayMode;
  std::string relaySessionId;
  std::string relayVersion;
  static constexpr auto fields() {
    return std::tuple{field("protocolVersion", &HostInfoResponse::protocolVersion),
                      field("hostId", &HostInfoResponse::hostId),
                      field("agentBuild", &HostInfoResponse::agentBuild),
                      field("capabilities", &HostInfoResponse::capabilities),
                      field("languageServers", &HostInfoResponse::languageServers),
                      omitEmpty("trustedDevices", &HostInfoResponse::trustedDevices),
                      omitEmpty("relayMode", &HostInfoResponse::relayMode),
                      omitEmpty("relaySessionId", &HostInfoResponse::relaySessionId),
                      omitEmpty("relayVersion", &HostInfoResponse::relayVersion)};
  }
};

}  // namespace wendloft::protocol
