/*
 * Turns a type name into a zero record by looking up its index in Message and copying the
 * prototype at that index. Both tables are local statics, built on first use, and their
 * initialisation is thread-safe.
 */
#include "msg/registry.hpp"

#include <array>
#include <utility>

namespace bridge::msg {
namespace {

// The map yields an index at run time, while a variant alternative is chosen at compile time; the
// array bridges the two, with element i holding alternative i.
template <std::size_t... I>
std::array<Message, sizeof...(I)> zeroRecords(std::index_sequence<I...>) {
  return {Message{std::in_place_index<I>}...};
}

}  // namespace

const std::map<std::string, std::size_t, std::less<>>& MessageTypes() {
  static const std::map<std::string, std::size_t, std::less<>> types = [] {
    std::map<std::string, std::size_t, std::less<>> m;
    for (const char* name : {"Auth", "AuthResp", "ReqBridge", "NewBridge", "ReqProxy", "RegProxy",
                             "StartProxy", "Ping", "Pong", "ReqClientInfo", "ClientInfo", "IssueNewJWTToken",
                             "IssuewNewJWTTokenResp", "ReconnectClient", "ReconnectClientResp"}) {
      // A name that matches no shape is silently left out.
      for (std::size_t i = 0; i < std::variant_size_v<Message>; ++i)
        if (ShapeAt(i).name == name) m.emplace(name, i);
    }
    return m;
  }();
  return types;
}

std::optional<Message> NewMessage(std::string_view type) {
  const auto& types = MessageTypes();
  auto it = types.find(type);
  if (it == types.end()) return std::nullopt;
  static const auto zero = zeroRecords(std::make_index_sequence<std::variant_size_v<Message>>{});
  // Returns a copy, so callers cannot alter the shared prototype.
  return zero[it->second];
}

}  // namespace bridge::msg
