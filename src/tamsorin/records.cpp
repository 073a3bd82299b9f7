/*
 * Fills the API's answer records from JSON text through one generic reader. Each record type has a
 * members function that hands its JSON names and fields to a callback; the reader looks up every
 * key of an object there and picks the read overload by the field's type, calling itself for
 * nested records. A single Reader serves the whole answer, so an error found at any depth lands in
 * the same place. A field left out of a members list cannot be filled from JSON, so a new field
 * has to be added there too.
 */
#include "tamsorin/records.hpp"

#include "util/gojson.hpp"
#include "util/utf8.hpp"

#include <boost/json.hpp>

#include <algorithm>

namespace bridge::tamsorin {
namespace {

namespace bj = boost::json;

// Each record lists its JSON members; the reader calls back with (name, field).
template <class F>
void members(Error& r, F&& f) {
  f("Code", r.Code);
  f("Message", r.Message);
}
template <class F>
void members(TokenInfo& r, F&& f) {
  f("Token", r.Token);
  f("Expires", r.Expires);
}
template <class F>
void members(UserInfo& r, F&& f) {
  f("Id", r.Id);
  f("Name", r.Name);
  f("Email", r.Email);
  f("Avatar", r.Avatar);
  f("Username", r.Username);
  f("SuperAdmin", r.SuperAdmin);
  f("Notification", r.Notification);
  f("OrganizationId", r.OrganizationId);
  f("OrganizationOwner", r.OrganizationOwner);
  f("MemberOrganizationIds", r.MemberOrganizationIds);
}
template <class F>
void members(BridgeClient& r, F&& f) {
  f("Uuid", r.Uuid);
  f("UserId", r.UserId);
  f("OrganizationId", r.OrganizationId);
  f("Port", r.Port);
  f("BridgeName", r.BridgeName);
  f("Private", r.Private);
  f("BridgeServerHttpPort", r.BridgeServerHttpPort);
  f("BridgeType", r.BridgeType);
}
template <class F>
void members(Outcome& r, F&& f) {
  f("Success", r.Success);
  f("Error", r.Error);
}
template <class F>
void members(AuthResponse& r, F&& f) {
  // The base's members are offered to the same callback, which puts Success and Error on one level
  // with "item". f is passed on as an lvalue because it is called again below.
  members(static_cast<Outcome&>(r), f);
  f("item", r.Item);
}
template <class F>
void members(UserInfoResponse& r, F&& f) {
  members(static_cast<Outcome&>(r), f);
  f("item", r.Item);
}
template <class F>
void members(ClientRegistrationResponse& r, F&& f) {
  members(static_cast<Outcome&>(r), f);
  f("item", r.Item);
}

// The first wrong-kind member is the error; reading goes on so the other members are filled.
struct Reader {
  // Shared by all nested reads of one answer; later mismatches do not replace it.
  util::Error first;

  void wrongKind(const bj::value& v, std::string_view want) {
    if (!first)
      first = util::Error{"json: cannot unmarshal " + std::string(util::gojson::KindName(v)) + " into " +
                          std::string(want)};
  }

  void read(const bj::value& v, std::string& out) {
    if (!v.is_string()) return wrongKind(v, "string");
    out = util::ToValidUtf8(v.get_string());
  }
  void read(const bj::value& v, bool& out) {
    if (!v.is_bool()) return wrongKind(v, "bool");
    out = v.get_bool();
  }
  void read(const bj::value& v, std::int64_t& out) {
    // A fraction, an exponent or a value beyond 64 bits is not an integer to the platform's
    // decoder either.
    if (!v.is_int64()) return wrongKind(v, "int64");
    out = v.get_int64();
  }
  void read(const bj::value& v, std::vector<std::int64_t>& out) {
    if (!v.is_array()) return wrongKind(v, "[]int64");
    const auto& arr = v.get_array();
    // Replaces what the list held, one slot for each element. A null or wrong-kind element keeps
    // its 0, so [5,null,"x"] gives {5,0,0}, with an error for the "x".
    out.assign(arr.size(), 0);
    for (std::size_t i = 0; i < arr.size(); ++i)
      if (!arr[i].is_null()) read(arr[i], out[i]);
  }
  // Taken for record types only, since the overloads above match their own field types better. For
  // {"item":{"Token":"abc"}} the outer call matches "item" and comes back here with the TokenInfo,
  // where "Token" reaches the string overload.
  template <class R>
  void read(const bj::value& v, R& record) {
    if (!v.is_object()) return wrongKind(v, "object");
    // The record is not cleared first, so fields without a matching key keep their earlier values.
    // Keys are taken in order: with {"Id":1,"id":2} both reach Id, and 2 stays.
    for (const auto& member : v.get_object()) {
      const std::string_view key = member.key();
      bool found = false;
      // An exact name wins over one that differs only in case.
      auto exact = [&](std::string_view name, auto& field) {
        if (found || name != key) return;
        // Set before the null test, so a null member counts as matched and the second pass does
        // not look for another field.
        found = true;
        if (!member.value().is_null()) read(member.value(), field);
      };
      members(record, exact);
      auto folded = [&](std::string_view name, auto& field) {
        if (found || !util::EqualFold(name, key)) return;
        found = true;
        if (!member.value().is_null()) read(member.value(), field);
      };
      // A second pass over all names, not a looser test in the first: an earlier field differing
      // only in case would otherwise take the key from its exact match.
      members(record, folded);
    }
  }
};

template <class R>
util::Error readAnswer(std::string_view text, R& out) {
  auto parsed = util::gojson::ParseFirst(text);
  if (!parsed) return parsed.error();
  // A bare null is no error and leaves the record as it was.
  if (parsed->is_null()) return {};
  Reader r;
  r.read(*parsed, out);
  return r.first;
}

}  // namespace

bool UserInfo::IsMemberOfOrganization(std::int64_t organizationId) const {
  return std::find(MemberOrganizationIds.begin(), MemberOrganizationIds.end(), organizationId) !=
         MemberOrganizationIds.end();
}

// The overload follows the static type of out: an AuthResponse passed as an Outcome& gets only its
// Success and Error read, not its item.
util::Error ReadAnswer(std::string_view text, Outcome& out) { return readAnswer(text, out); }
util::Error ReadAnswer(std::string_view text, AuthResponse& out) { return readAnswer(text, out); }
util::Error ReadAnswer(std::string_view text, UserInfoResponse& out) { return readAnswer(text, out); }
util::Error ReadAnswer(std::string_view text, ClientRegistrationResponse& out) {
  return readAnswer(text, out);
}

}  // namespace bridge::tamsorin
