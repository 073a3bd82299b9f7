/*
 * Feeds literal JSON texts to ReadAnswer and checks both its verdict and what it left in the
 * record, then checks how UserInfo decides membership. The ReadAnswer tests are tables whose rows
 * are read into a fresh record, so an expected value is the field's default wherever the text sets
 * nothing. Verdict and fields are compared separately because a failed read can still leave fields
 * filled.
 */
#include "tamsorin/records.hpp"

#include <gtest/gtest.h>

namespace bridge::tamsorin {
namespace {

TEST(ReadAnswer, MatchesMembersWithoutRegardToCase) {
  struct Case {
    std::string_view name, text;
    bool wantError, success;
    std::string_view token, expires, code;
  };
  const Case cases[] = {
      {"field names",
       R"({"Success":true,"Error":{"Code":"","Message":""},"item":{"Token":"t","Expires":"e"}})", false, true,
       "t", "e", ""},
      {"lower case", R"({"success":true,"item":{"token":"t","expires":"e"}})", false, true, "t", "e", ""},
      {"upper case", R"({"SUCCESS":true,"ITEM":{"TOKEN":"t"},"ERROR":{"CODE":"c"}})", false, true, "t", "",
       "c"},
      {"unknown members skipped", R"({"success":true,"extra":[1,{"x":2}],"item":{"token":"t","other":1}})",
       false, true, "t", "", ""},
      {"null leaves the field", R"({"success":null,"item":null,"error":{"code":null}})", false, false, "", "",
       ""},
      {"text after the value ignored", R"({"success":true} trailing {garbage)", false, true, "", "", ""},
      {"empty object", "{}", false, false, "", "", ""},
      {"top-level null", "null", false, false, "", "", ""},
      // A member of the wrong kind fails the read, yet the members around it are still read.
      {"wrong kind, others read", R"({"error":{"code":"c"},"success":"yes","item":{"token":"t"}})", true,
       false, "t", "", "c"},
      {"item not an object", R"({"success":true,"item":"t"})", true, true, "", "", ""},
      {"not json", "<html></html>", true, false, "", "", ""},
      {"cut short", R"({"success":true,"item":{)", true, false, "", "", ""},
      {"array at the top", "[true]", true, false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row: a null or absent member has to leave the default in place, and a
    // value left by an earlier row would hide a mistake there.
    AuthResponse r;
    const util::Error err = ReadAnswer(c.text, r);
    EXPECT_EQ(bool(err), c.wantError) << err.Text();
    EXPECT_EQ(r.Success, c.success);
    EXPECT_EQ(r.Item.Token, c.token);
    EXPECT_EQ(r.Item.Expires, c.expires);
    EXPECT_EQ(r.Error.Code, c.code);
  }
}

// The limit is exact: 9223372036854775807 is read, one more is an error and leaves 0. The spelling
// counts too, so 1e3 is refused although its value is whole.
TEST(ReadAnswer, IntegersAreWholeSigned64BitNumbers) {
  struct Case {
    std::string_view name, text;
    bool wantError;
    std::int64_t id;
    std::vector<std::int64_t> members;
  };
  // A null inside a list still takes up a place, so [1,null,3] gives {1, 0, 3}. A text in the list
  // fails the read and leaves a 0 where it stood.
  const Case cases[] = {
      {"integers", R"({"item":{"id":-5,"memberOrganizationIds":[1,null,3]}})", false, -5, {1, 0, 3}},
      {"largest", R"({"item":{"Id":9223372036854775807}})", false, INT64_MAX, {}},
      {"beyond 64 bits", R"({"item":{"Id":9223372036854775808}})", true, 0, {}},
      {"fraction", R"({"item":{"Id":1.5}})", true, 0, {}},
      {"exponent", R"({"item":{"Id":1e3}})", true, 0, {}},
      {"text", R"({"item":{"Id":"1"}})", true, 0, {}},
      {"list of texts", R"({"item":{"memberOrganizationIds":["1"]}})", true, 0, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserInfoResponse r;
    EXPECT_EQ(bool(ReadAnswer(c.text, r)), c.wantError);
    EXPECT_EQ(r.Item.Id, c.id);
    EXPECT_EQ(r.Item.MemberOrganizationIds, c.members);
  }
}

TEST(UserInfo, MembershipIsTheMemberListOnly) {
  UserInfo u;
  // The user's own organization is left out of the member list on purpose: 7 must not count as a
  // membership.
  u.OrganizationId = 7;
  u.MemberOrganizationIds = {3, 9};
  EXPECT_TRUE(u.IsMemberOfOrganization(9));
  EXPECT_FALSE(u.IsMemberOfOrganization(7));
}

}  // namespace
}  // namespace bridge::tamsorin
