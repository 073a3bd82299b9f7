#pragma once
// The control-message records. Field names, their order and letter case are the JSON member
// names on the wire; fields marked "omitted when empty" are left out when "" or 0.

#include "msg/json_wire.hpp"
#include "tamsorin/entities.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace bridge::msg {

struct Auth {
  std::string Version{};
  std::string MmVersion{};
  std::string TamsorinURL{};
  std::string TamsorinAuthToken{};
  std::string BridgeUuid{};
  std::string OS{};
  std::string Arch{};
  std::string ClientId{};
  std::int64_t MaximumNumberOfHTTP2ParallelStreams = 0;  // omitted when empty
};

// Not in the registry: read only into a record the caller supplies.
struct UpgradeToHTTP2Tunnel {
  std::string Version{};
  std::string MmVersion{};
  std::string ClientId{};
  std::string Error{};
  std::int64_t ErrorCode = 0;  // omitted when empty; 2: the bridge already exists there
};

struct AuthResp {
  std::string Version{};
  std::string MmVersion{};
  std::string ClientId{};
  std::string Error{};
  std::int64_t ErrorCode = 0;  // omitted when empty
  std::string JWT{};           // omitted when empty
};

struct ReqBridge {
  std::string ReqId{};
  std::string ClientId{};
  tamsorin::AccessInfo TamsorinAccessInfo{};
  std::string BridgeUuid{};
  std::int64_t UserId = 0;
  std::int64_t OrgId = 0;
  std::string BridgeName{};
  bool Private = false;
  std::string ProxyType{};
  std::string JWT{};  // omitted when empty
};

struct NewBridge {
  std::string ReqId{};
  std::string Port{};
  std::string Error{};
  std::int64_t ErrorCode = 0;  // omitted when empty
};

struct ReqProxy {};

struct RegProxy {
  std::string ClientId{};
  std::string JWT{};  // omitted when empty
};

struct StartProxy {
  std::string Url{};
  std::string ClientAddr{};
};

struct Ping {
  std::string JWT{};  // omitted when empty
};

struct Pong {};

struct ReqClientInfo {
  std::string ClientUuid{};
  std::string JWT{};  // omitted when empty
};

// Every field omitted when empty.
struct ClientInfo {
  std::string ServerAddress{};
  double ServerVersion = 0;
  std::int64_t ClientAllocatedPort = 0;
  std::string ProxyType{};
  std::string ClientID{};
  std::string BridgeUUID{};
  std::int64_t ExpectedTimeToShutdown = 0;
};

struct IssueNewJWTToken {
  std::string JWT{};  // omitted when empty
};

struct IssuewNewJWTTokenResp {
  std::string JWT{};  // omitted when empty
};

struct ReconnectClient {
  std::string NewInstanceUrl{};  // omitted when empty
};

struct ReconnectClientResp {
  std::string Error{};         // omitted when empty
  std::int64_t ErrorCode = 0;  // omitted when empty
};

// Any message record; its type name is the name of the record kind it holds.
using Message = std::variant<Auth, UpgradeToHTTP2Tunnel, AuthResp, ReqBridge, NewBridge, ReqProxy, RegProxy,
                             StartProxy, Ping, Pong, ReqClientInfo, ClientInfo, IssueNewJWTToken,
                             IssuewNewJWTTokenResp, ReconnectClient, ReconnectClientResp>;

namespace detail {
template <class T, class V>
struct IndexIn;
template <class T, class... A>
struct IndexIn<T, std::variant<A...>> {
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<T, A>...};
    for (std::size_t i = 0; i < sizeof...(A); ++i)
      if (same[i]) return i;
    return sizeof...(A);
  }();
};
}  // namespace detail

template <class T>
concept Record = detail::IndexIn<T, Message>::value < std::variant_size_v<Message>;

// The wire description of the record kind at `index` of Message.
const json::RecordShape& ShapeAt(std::size_t index);
template <Record T>
const json::RecordShape& ShapeOf() {
  return ShapeAt(detail::IndexIn<T, Message>::value);
}
const json::RecordShape& AccessInfoShape();

std::string_view TypeName(const Message& m);

// %v forms ("{a b}") with every token and password masked: records are logged this way.
std::string GoValueOf(const json::RecordShape& shape, const void* record);
template <Record T>
std::string GoValue(const T& r) {
  return GoValueOf(ShapeOf<T>(), &r);
}
std::string GoValue(const Message& m);

}  // namespace bridge::msg
