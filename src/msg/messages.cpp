/*
 * Describes each message record as a constant table of its members and JSON names, and uses the
 * same tables to print records. The field lists feed kShapes, whose rows stand at the index of
 * their Message alternative, so a record's description is found by index alone. GoValueOf walks
 * such a description over an untyped record pointer, masks credentials by field name and calls
 * itself for a nested record. A row out of place would make the accessors read one record type as
 * another.
 */
#include "msg/messages.hpp"

#include "log/logger.hpp"
#include "util/format.hpp"

#include <array>

namespace bridge::msg {
namespace {

using json::Field;
using json::FieldShape;
using json::RecordShape;
using tamsorin::AccessInfo;

// Leaves a field out of the JSON when it is empty or zero. Without it an empty BridgeUuid in Auth
// still goes out as "BridgeUuid":"".
constexpr bool kOmit = true;

constexpr FieldShape kAccessInfo[] = {
    Field<&AccessInfo::AuthToken>("AuthToken"),
    Field<&AccessInfo::AuthTokenValidDate>("AuthTokenValidDate"),
    Field<&AccessInfo::AuthEmail>("AuthEmail"),
    Field<&AccessInfo::AuthPassword>("AuthPassword"),
    Field<&AccessInfo::ApiEndpoint>("ApiEndpoint"),
};
// This record is not a Message alternative, so ShapeAt cannot reach it; it is found through the
// pointer in kReqBridge or through AccessInfoShape.
constexpr RecordShape kAccessInfoShape{"tamsorin.AccessInfo", "AccessInfo", kAccessInfo};

constexpr FieldShape kAuth[] = {
    Field<&Auth::Version>("Version"),
    Field<&Auth::MmVersion>("MmVersion"),
    Field<&Auth::TamsorinURL>("TamsorinURL"),
    Field<&Auth::TamsorinAuthToken>("TamsorinAuthToken"),
    Field<&Auth::BridgeUuid>("BridgeUuid"),
    Field<&Auth::OS>("OS"),
    Field<&Auth::Arch>("Arch"),
    Field<&Auth::ClientId>("ClientId"),
    Field<&Auth::MaximumNumberOfHTTP2ParallelStreams>("MaximumNumberOfHTTP2ParallelStreams", kOmit),
};
constexpr FieldShape kUpgrade[] = {
    Field<&UpgradeToHTTP2Tunnel::Version>("Version"),
    Field<&UpgradeToHTTP2Tunnel::MmVersion>("MmVersion"),
    Field<&UpgradeToHTTP2Tunnel::ClientId>("ClientId"),
    Field<&UpgradeToHTTP2Tunnel::Error>("Error"),
    Field<&UpgradeToHTTP2Tunnel::ErrorCode>("ErrorCode", kOmit),
};
constexpr FieldShape kAuthResp[] = {
    Field<&AuthResp::Version>("Version"),
    Field<&AuthResp::MmVersion>("MmVersion"),
    Field<&AuthResp::ClientId>("ClientId"),
    Field<&AuthResp::Error>("Error"),
    Field<&AuthResp::ErrorCode>("ErrorCode", kOmit),
    Field<&AuthResp::JWT>("JWT", kOmit),
};
// TamsorinAccessInfo is a nested record, so it carries a pointer to its own shape. The explicit
// false keeps it in the JSON even when all its fields are zero.
constexpr FieldShape kReqBridge[] = {
    Field<&ReqBridge::ReqId>("ReqId"),
    Field<&ReqBridge::ClientId>("ClientId"),
    Field<&ReqBridge::TamsorinAccessInfo>("TamsorinAccessInfo", false, &kAccessInfoShape),
    Field<&ReqBridge::BridgeUuid>("BridgeUuid"),
    Field<&ReqBridge::UserId>("UserId"),
    Field<&ReqBridge::OrgId>("OrgId"),
    Field<&ReqBridge::BridgeName>("BridgeName"),
    Field<&ReqBridge::Private>("Private"),
    Field<&ReqBridge::ProxyType>("ProxyType"),
    Field<&ReqBridge::JWT>("JWT", kOmit),
};
constexpr FieldShape kNewBridge[] = {
    Field<&NewBridge::ReqId>("ReqId"),
    Field<&NewBridge::Port>("Port"),
    Field<&NewBridge::Error>("Error"),
    Field<&NewBridge::ErrorCode>("ErrorCode", kOmit),
};
constexpr FieldShape kRegProxy[] = {Field<&RegProxy::ClientId>("ClientId"),
                                    Field<&RegProxy::JWT>("JWT", kOmit)};
constexpr FieldShape kStartProxy[] = {Field<&StartProxy::Url>("Url"),
                                      Field<&StartProxy::ClientAddr>("ClientAddr")};
constexpr FieldShape kPing[] = {Field<&Ping::JWT>("JWT", kOmit)};
constexpr FieldShape kReqClientInfo[] = {Field<&ReqClientInfo::ClientUuid>("ClientUuid"),
                                         Field<&ReqClientInfo::JWT>("JWT", kOmit)};
// A zero record becomes the payload {}, so a reader cannot tell a field sent as 0 from one that
// was not set.
constexpr FieldShape kClientInfo[] = {
    Field<&ClientInfo::ServerAddress>("ServerAddress", kOmit),
    Field<&ClientInfo::ServerVersion>("ServerVersion", kOmit),
    Field<&ClientInfo::ClientAllocatedPort>("ClientAllocatedPort", kOmit),
    Field<&ClientInfo::ProxyType>("ProxyType", kOmit),
    Field<&ClientInfo::ClientID>("ClientID", kOmit),
    Field<&ClientInfo::BridgeUUID>("BridgeUUID", kOmit),
    Field<&ClientInfo::ExpectedTimeToShutdown>("ExpectedTimeToShutdown", kOmit),
};
constexpr FieldShape kIssueNewJWTToken[] = {Field<&IssueNewJWTToken::JWT>("JWT", kOmit)};
constexpr FieldShape kIssueResp[] = {Field<&IssuewNewJWTTokenResp::JWT>("JWT", kOmit)};
constexpr FieldShape kReconnectClient[] = {Field<&ReconnectClient::NewInstanceUrl>("NewInstanceUrl", kOmit)};
constexpr FieldShape kReconnectClientResp[] = {Field<&ReconnectClientResp::Error>("Error", kOmit),
                                               Field<&ReconnectClientResp::ErrorCode>("ErrorCode", kOmit)};

// In the order of the Message alternatives.
constexpr std::array<RecordShape, std::variant_size_v<Message>> kShapes{{
    {"msg.Auth", "Auth", kAuth},
    {"msg.UpgradeToHTTP2Tunnel", "UpgradeToHTTP2Tunnel", kUpgrade},
    {"msg.AuthResp", "AuthResp", kAuthResp},
    {"msg.ReqBridge", "ReqBridge", kReqBridge},
    {"msg.NewBridge", "NewBridge", kNewBridge},
    {"msg.ReqProxy", "ReqProxy", {}},
    {"msg.RegProxy", "RegProxy", kRegProxy},
    {"msg.StartProxy", "StartProxy", kStartProxy},
    {"msg.Ping", "Ping", kPing},
    {"msg.Pong", "Pong", {}},
    {"msg.ReqClientInfo", "ReqClientInfo", kReqClientInfo},
    {"msg.ClientInfo", "ClientInfo", kClientInfo},
    {"msg.IssueNewJWTToken", "IssueNewJWTToken", kIssueNewJWTToken},
    {"msg.IssuewNewJWTTokenResp", "IssuewNewJWTTokenResp", kIssueResp},
    {"msg.ReconnectClient", "ReconnectClient", kReconnectClient},
    {"msg.ReconnectClientResp", "ReconnectClientResp", kReconnectClientResp},
}};

// Matches by exact field name whatever the record, so the nested AuthToken is masked like a
// top-level one. A new credential field has to be named here too, or GoValueOf prints it in full.
bool isSecret(std::string_view field) {
  return field == "JWT" || field == "TamsorinAuthToken" || field == "AuthToken" || field == "AuthPassword";
}

}  // namespace

// Throws std::out_of_range for an index past the table, which includes the variant_npos of a
// valueless Message.
const json::RecordShape& ShapeAt(std::size_t index) { return kShapes.at(index); }
const json::RecordShape& AccessInfoShape() { return kAccessInfoShape; }

std::string_view TypeName(const Message& m) { return ShapeAt(m.index()).name; }

// The record must be of the type that shape describes, because nothing here can check it. Omission
// flags play no part: a zero ErrorCode is left out of the JSON but printed as 0.
std::string GoValueOf(const json::RecordShape& shape, const void* record) {
  void* rec = const_cast<void*>(record);  // read only: the accessors serve both directions
  std::string out = "{";
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    const FieldShape& f = shape.fields[i];
    const void* at = f.at(rec);
    // The separator depends on position, not on what was printed, so an empty text shows as two
    // spaces in a row: "cid", "" and 0 give "cid  0".
    if (i > 0) out += ' ';
    // The kind has to agree with the member's real type, since each cast below relies on it.
    switch (f.kind) {
      case json::Kind::String: {
        const auto& s = *static_cast<const std::string*>(at);
        out += isSecret(f.name) ? log::Mask(s) : s;
        break;
      }
      case json::Kind::Int:
        out += std::to_string(*static_cast<const std::int64_t*>(at));
        break;
      case json::Kind::Bool:
        out += *static_cast<const bool*>(at) ? "true" : "false";
        break;
      case json::Kind::Float:
        // std::to_string would print 1.5 as 1.500000; %v gives the short form.
        out += util::Sprintf("%v", *static_cast<const double*>(at));
        break;
      case json::Kind::Time:
        out += util::GoString(*static_cast<const util::Time*>(at));
        break;
      case json::Kind::Record:
        // The nested record brings its own braces, and its fields pass through the same masking.
        out += GoValueOf(*f.record, at);
        break;
    }
  }
  return out + "}";
}

std::string GoValue(const Message& m) {
  // The held record matches the GoValue template exactly, which is preferred over converting it
  // back to a Message, so this does not call itself.
  return std::visit([](const auto& r) { return GoValue(r); }, m);
}

}  // namespace bridge::msg
