#pragma once
// The settings of one bridge client, filled by its set-up and then shared by reference with
// its model.

#include "tamsorin/entities.hpp"
#include "util/gofmt.hpp"

#include <cstdint>
#include <string>

namespace bridge::client {

// Written during set-up, before any task of the client starts; read afterwards without a
// lock. The one later write, ProxyType by the local-proxy start, happens on the control
// loop's task before that task reads it again. Members the program never fills are kept
// because the logged form shows every member in order.
struct Configuration {
  std::string ServerAddress;  // host:port
  std::int64_t ServerEndpointIndex = 0;
  std::string InspectAddr;  // never filled
  tamsorin::AccessInfo TamsorinAccessInfo;
  std::string BridgeName;
  std::string BridgeUuid;                    // never filled
  std::string BridgeServerHostname;          // never filled
  std::uint16_t BridgeServerRemotePort = 0;  // never filled
  std::int64_t OrganizationId = 0;
  std::int64_t UserId = 0;
  std::string LogTo;     // never filled
  std::string LogLevel;  // never filled
  std::string ProxyType;
  std::string OutboundSocksProxy;
  std::string ApplicationHttpProxy;
  util::Duration MaxConnectionRetryTime{};
  std::int64_t MaxBridgeConnections = 0;
  std::int64_t MaximumFailedPongCount = 0;
  std::int64_t MaximumNumberOfHTTP2ParallelStreams = 0;
};

// The %v form, "{...}" (a pointer prints "&{...}"), with the API token and password masked.
std::string GoValue(const Configuration& c);

}  // namespace bridge::client
