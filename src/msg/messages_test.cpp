/*
 * Checks the records' JSON envelopes, their registered names and their printed forms. The golden
 * table drives the main test: each row is packed, compared with its expected text, read back and
 * packed again. Comparing texts on both passes means the records need no equality operator. The
 * remaining tests cover values that cannot be encoded, names the registry must refuse, and the
 * masking of credentials.
 */
#include "msg/messages.hpp"
#include "msg/frame.hpp"
#include "msg/registry.hpp"
#include "util/format.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace bridge::msg {
namespace {

using tamsorin::AccessInfo;
using util::Time;

// Used for both renderings of a time: 2021-06-01T18:30:00Z in the JSON and 2021-06-01 18:30:00
// +0000 UTC in the printed form.
constexpr std::int64_t kJune1 = 1622572200;  // 2021-06-01 18:30:00 UTC

// The instant is second 0, shown with an offset of 3600 seconds, so the JSON reads
// 1970-01-01T01:00:00+01:00. The offset reaches the wire; the zone name does not.
Time markInCet() {
  Time t = Time::Unix(0);
  t.offsetSeconds = 3600;
  t.zone = "CET";
  return t;
}

struct Golden {
  std::string_view name;
  Message msg;
  std::string_view wire;
};

// One row per record kind, plus the empty and edge forms that reach the peer.
const Golden kGoldens[] = {
    {"Auth", Auth{"5", "4.0", "https://api.example/x?a=1&b=<2>", "tok", "", "windows", "amd64", "cid", 250},
     R"({"Type":"Auth","Payload":{"Version":"5","MmVersion":"4.0","TamsorinURL":"https://api.example/x?a=1\u0026b=\u003c2\u003e","TamsorinAuthToken":"tok","BridgeUuid":"","OS":"windows","Arch":"amd64","ClientId":"cid","MaximumNumberOfHTTP2ParallelStreams":250}})"},
    {"Auth without a stream limit", Auth{"5", "4.0", "u", "t", "", "windows", "amd64", "c", 0},
     R"({"Type":"Auth","Payload":{"Version":"5","MmVersion":"4.0","TamsorinURL":"u","TamsorinAuthToken":"t","BridgeUuid":"","OS":"windows","Arch":"amd64","ClientId":"c"}})"},
    {"UpgradeToHTTP2Tunnel", UpgradeToHTTP2Tunnel{"5", "4.1", "cid", "", 0},
     R"({"Type":"UpgradeToHTTP2Tunnel","Payload":{"Version":"5","MmVersion":"4.1","ClientId":"cid","Error":""}})"},
    {"UpgradeToHTTP2Tunnel refused", UpgradeToHTTP2Tunnel{"", "", "", "Bridge exists", 2},
     R"({"Type":"UpgradeToHTTP2Tunnel","Payload":{"Version":"","MmVersion":"","ClientId":"","Error":"Bridge exists","ErrorCode":2}})"},
    {"AuthResp", AuthResp{"5", "4.1", "cid", "", 0, "h.p.s"},
     R"({"Type":"AuthResp","Payload":{"Version":"5","MmVersion":"4.1","ClientId":"cid","Error":"","JWT":"h.p.s"}})"},
    {"ReqBridge",
     ReqBridge{"0123456789abcdef", "", AccessInfo{"tok", Time::Unix(kJune1), "", "", "https://api.example"},
               "", 7, 9, "lab", false, "socks", ""},
     R"({"Type":"ReqBridge","Payload":{"ReqId":"0123456789abcdef","ClientId":"","TamsorinAccessInfo":{"AuthToken":"tok","AuthTokenValidDate":"2021-06-01T18:30:00Z","AuthEmail":"","AuthPassword":"","ApiEndpoint":"https://api.example"},"BridgeUuid":"","UserId":7,"OrgId":9,"BridgeName":"lab","Private":false,"ProxyType":"socks"}})"},
    {"ReqBridge with token mark and JWT",
     ReqBridge{"r", "", AccessInfo{"tok", markInCet(), "", "", "https://a"}, "", -1, 0, "", false, "",
               "h.p.s"},
     R"({"Type":"ReqBridge","Payload":{"ReqId":"r","ClientId":"","TamsorinAccessInfo":{"AuthToken":"tok","AuthTokenValidDate":"1970-01-01T01:00:00+01:00","AuthEmail":"","AuthPassword":"","ApiEndpoint":"https://a"},"BridgeUuid":"","UserId":-1,"OrgId":0,"BridgeName":"","Private":false,"ProxyType":"","JWT":"h.p.s"}})"},
    {"ReqBridge with zero access information", ReqBridge{},
     R"({"Type":"ReqBridge","Payload":{"ReqId":"","ClientId":"","TamsorinAccessInfo":{"AuthToken":"","AuthTokenValidDate":"0001-01-01T00:00:00Z","AuthEmail":"","AuthPassword":"","ApiEndpoint":""},"BridgeUuid":"","UserId":0,"OrgId":0,"BridgeName":"","Private":false,"ProxyType":""}})"},
    {"NewBridge", NewBridge{"r1", "40000", "", 0},
     R"({"Type":"NewBridge","Payload":{"ReqId":"r1","Port":"40000","Error":""}})"},
    {"NewBridge failed", NewBridge{"r1", "40000", "no ports", 3},
     R"({"Type":"NewBridge","Payload":{"ReqId":"r1","Port":"40000","Error":"no ports","ErrorCode":3}})"},
    {"ReqProxy", ReqProxy{}, R"({"Type":"ReqProxy","Payload":{}})"},
    {"RegProxy", RegProxy{"cid", "h.p.s"},
     R"({"Type":"RegProxy","Payload":{"ClientId":"cid","JWT":"h.p.s"}})"},
    {"RegProxy without token", RegProxy{"", ""}, R"({"Type":"RegProxy","Payload":{"ClientId":""}})"},
    {"StartProxy", StartProxy{"", ""}, R"({"Type":"StartProxy","Payload":{"Url":"","ClientAddr":""}})"},
    {"Ping", Ping{"h.p.s"}, R"({"Type":"Ping","Payload":{"JWT":"h.p.s"}})"},
    {"Ping without token", Ping{}, R"({"Type":"Ping","Payload":{}})"},
    {"Pong", Pong{}, R"({"Type":"Pong","Payload":{}})"},
    {"ReqClientInfo", ReqClientInfo{"u", ""}, R"({"Type":"ReqClientInfo","Payload":{"ClientUuid":"u"}})"},
    {"ClientInfo", ClientInfo{"h:1", 1.5, 8080, "socks", "c", "b", 30},
     R"({"Type":"ClientInfo","Payload":{"ServerAddress":"h:1","ServerVersion":1.5,"ClientAllocatedPort":8080,"ProxyType":"socks","ClientID":"c","BridgeUUID":"b","ExpectedTimeToShutdown":30}})"},
    {"ClientInfo empty", ClientInfo{}, R"({"Type":"ClientInfo","Payload":{}})"},
    {"ClientInfo large version", ClientInfo{.ServerVersion = 1e21},
     R"({"Type":"ClientInfo","Payload":{"ServerVersion":1e+21}})"},
    {"IssueNewJWTToken", IssueNewJWTToken{"h.p.s"},
     R"({"Type":"IssueNewJWTToken","Payload":{"JWT":"h.p.s"}})"},
    {"IssuewNewJWTTokenResp", IssuewNewJWTTokenResp{"h.p.s"},
     R"({"Type":"IssuewNewJWTTokenResp","Payload":{"JWT":"h.p.s"}})"},
    {"ReconnectClient", ReconnectClient{"host:443"},
     R"({"Type":"ReconnectClient","Payload":{"NewInstanceUrl":"host:443"}})"},
    {"ReconnectClientResp success", ReconnectClientResp{}, R"({"Type":"ReconnectClientResp","Payload":{}})"},
    {"ReconnectClientResp failure", ReconnectClientResp{"dial failed", 0},
     R"({"Type":"ReconnectClientResp","Payload":{"Error":"dial failed"}})"},
};

TEST(Messages, GoldenEnvelopesAndRoundTrips) {
  for (const auto& g : kGoldens) {
    // All rows share the same assertions, so the trace is what tells which row failed.
    SCOPED_TRACE(g.name);
    auto packed = Pack(g.msg);
    // Must stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(packed) << packed.error().Text();
    EXPECT_EQ(*packed, g.wire);

    // Read back by the registry, or into a supplied record for the one unregistered kind.
    Message back = g.msg;
    // The copy above selects the right alternative, and this resets its fields to zero. Otherwise
    // a member that unpack failed to set would keep the original value and the test would still
    // pass.
    std::visit([](auto& r) { r = std::decay_t<decltype(r)>{}; }, back);
    if (std::holds_alternative<UpgradeToHTTP2Tunnel>(g.msg)) {
      // This form fills the given record and returns only an error, so a false result means
      // success. The record is still the same alternative after the reset, so std::get finds it.
      auto err = unpack(g.wire, ShapeOf<UpgradeToHTTP2Tunnel>(), &std::get<UpgradeToHTTP2Tunnel>(back));
      ASSERT_FALSE(err) << err.Text();
    } else {
      auto got = unpack(g.wire);
      ASSERT_TRUE(got) << got.error().Text();
      // Without a supplied record, unpack chooses the kind from the "Type" member, so the choice
      // itself is checked.
      EXPECT_EQ(TypeName(*got), TypeName(g.msg));
      back = std::move(*got);
    }
    // A member lost in reading would change this second text. Omitted members come back as zero or
    // empty and are left out again.
    EXPECT_EQ(*Pack(back), g.wire);
  }
}

// The count is 15 for {"Type":"Pong", then 10 for "Payload": and 3 for the closing {}}.
TEST(Messages, PongEnvelopeIs28Bytes) { EXPECT_EQ(Pack(Pong{})->size(), 28u); }

TEST(Messages, EncodingFailuresAreReturned) {
  // JSON has no form for NaN. As NaN is not equal to 0, the omission rule does not drop the field
  // and the encoder has to report it.
  EXPECT_EQ(Pack(ClientInfo{.ServerVersion = std::numeric_limits<double>::quiet_NaN()}).error().Text(),
            "json: unsupported value: NaN");
  ReqBridge distant;
  // This is the first second of year 10000; one second less is 9999-12-31T23:59:59Z, which still
  // fits a four-digit year. The other fields stay at their defaults, so the date alone causes the
  // failure, and the error of the nested record comes out of Pack.
  distant.TamsorinAccessInfo.AuthTokenValidDate = Time::Unix(253402300800);  // year 10000
  EXPECT_EQ(
      Pack(distant).error().Text(),
      "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]");
}

// The size check and the lookups work together: fifteen entries and fifteen distinct names found
// leave no room for an unexpected registration.
TEST(Messages, RegistryHoldsTheFifteenWireNames) {
  const std::string_view names[] = {"Auth",
                                    "AuthResp",
                                    "ReqBridge",
                                    "NewBridge",
                                    "ReqProxy",
                                    "RegProxy",
                                    "StartProxy",
                                    "Ping",
                                    "Pong",
                                    "ReqClientInfo",
                                    "ClientInfo",
                                    "IssueNewJWTToken",
                                    "IssuewNewJWTTokenResp",
                                    "ReconnectClient",
                                    "ReconnectClientResp"};
  EXPECT_EQ(MessageTypes().size(), 15u);
  for (auto name : names) {
    auto m = NewMessage(name);
    // Stops before an empty optional is dereferenced.
    ASSERT_TRUE(m) << name;
    EXPECT_EQ(TypeName(*m), name);
  }
  // This kind is a Message alternative with a shape of its own, yet a lookup by name must not
  // produce it.
  EXPECT_FALSE(NewMessage("UpgradeToHTTP2Tunnel"));
  // The registered name has the extra w of IssuewNewJWTTokenResp, so the regular spelling is
  // unknown.
  EXPECT_FALSE(NewMessage("IssueNewJWTTokenResp"));
  EXPECT_FALSE(NewMessage("pong"));  // type names match exactly
}

TEST(Messages, PrintedFormsMaskTokensAndPasswords) {
  // The double space is the empty Error, and the 0 after it is the ErrorCode that the JSON would
  // omit.
  EXPECT_EQ(GoValue(AuthResp{"5", "4.1", "cid", "", 0, "h.p.s"}), "{5 4.1 cid  0 ****}");
  // Goes through the Message overload. An empty token prints as nothing rather than as asterisks.
  EXPECT_EQ(GoValue(Message{Ping{}}), "{}");
  EXPECT_EQ(GoValue(Pong{}), "{}");
  EXPECT_EQ(GoValue(Auth{"5", "4.0", "u", "api-secret", "", "windows", "amd64", "c", 0}),
            "{5 4.0 u ****  windows amd64 c 0}");
  // Holds three secrets, two of them in the nested record: AuthToken, AuthPassword and JWT. The
  // empty ClientId, AuthEmail and BridgeUuid account for the double spaces in the expected text.
  const std::string bridge =
      GoValue(ReqBridge{"r", "", AccessInfo{"api-secret", Time::Unix(kJune1), "", "pw", "https://a"}, "", 7,
                        9, "lab", true, "socks", "jwt-secret"});
  EXPECT_EQ(bridge, "{r  {**** 2021-06-01 18:30:00 +0000 UTC  **** https://a}  7 9 lab true socks ****}");
  const ReqClientInfo info{"u", "secret"};
  // Formatting a pointer to a record puts & before the braces, and the token stays masked on this
  // path too.
  EXPECT_EQ(util::Sprintf("Ignoring unknown control message %v ", &info),
            "Ignoring unknown control message &{u ****} ");
}

}  // namespace
}  // namespace bridge::msg
