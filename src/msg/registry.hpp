#pragma once
// messageTypes: the record kinds a frame's "Type" may name when the reader picks the record.

#include "msg/messages.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace bridge::msg {

// Type name to the index of its record kind in Message. Built once, never changed, so it is
// shared freely. UpgradeToHTTP2Tunnel is deliberately absent.
const std::map<std::string, std::size_t, std::less<>>& MessageTypes();

// A new record, all fields zero, of the kind named `type`; empty when it is not registered.
std::optional<Message> NewMessage(std::string_view type);

}  // namespace bridge::msg
