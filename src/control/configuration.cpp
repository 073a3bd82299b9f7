/*
 * Renders a client's settings as one line of text in braces.
 */
#include "control/configuration.hpp"

namespace bridge::client {

// Verbs and arguments pair up by position, nineteen of each in the struct's member order, so a new
// member needs both at the same place.
std::string GoValue(const Configuration& c) {
  // AccessInfo's own form masks its secrets.
  return util::Sprintf("{%s %d %s %v %s %s %s %d %d %d %s %s %s %s %s %v %d %d %d}", c.ServerAddress,
                       c.ServerEndpointIndex, c.InspectAddr, c.TamsorinAccessInfo, c.BridgeName, c.BridgeUuid,
                       c.BridgeServerHostname, c.BridgeServerRemotePort, c.OrganizationId, c.UserId, c.LogTo,
                       c.LogLevel, c.ProxyType, c.OutboundSocksProxy, c.ApplicationHttpProxy,
                       c.MaxConnectionRetryTime, c.MaxBridgeConnections, c.MaximumFailedPongCount,
                       c.MaximumNumberOfHTTP2ParallelStreams);
}

}  // namespace bridge::client
