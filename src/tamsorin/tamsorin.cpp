/*
 * Turns each operation into an HTTP request and its answer text into a record. An operation fills
 * a template from ApiEntries with escaped texts, makeRequest or makeRequestWithToken adds the URL
 * and headers, send awaits http::Send and reduces the response to a text, and readAnswer makes the
 * record from it. Between these steps the empty text stands for "no answer", and the HTTP status
 * is not passed on. Logout stops after the sending and drops the text. The functions share nothing
 * but the constant table.
 */
#include "tamsorin/tamsorin.hpp"

#include "platform/localtime.hpp"
#include "tamsorin/http.hpp"
#include "util/exit.hpp"
#include "util/gofmt.hpp"
#include "util/json_string.hpp"

#include <fmt/format.h>

#include <ctime>
#include <iostream>

namespace bridge::tamsorin {

namespace asio = boost::asio;

// Places are filled by position, so reordering a template means reordering the arguments of the
// operation that uses it. The line breaks and tabs are part of the body that goes out, and the
// tests compare them exactly. For DE_REGISTER_CLIENT the place is in the path, not in the body.
const std::map<std::string_view, ApiEntry> ApiEntries = {
    {"LOGIN",
     {"/api/v1/auth/login",
      "{\n      \"email\": \"%s\", \n      \"password\": \"%s\",\n\t\t\t\"extended\": %t\n    }"}},
    {"LOGOUT", {"/api/v1/auth/logout", ""}},
    {"REGISTER_CLIENT",
     {"/api/v1/bridges",
      "{\n      \"uuid\": \"%s\",\n      \"organizationId\": %d,\n      \"name\": \"%s\",\n      "
      "\"personal\": %t\n    }"}},
    {"DE_REGISTER_CLIENT", {"/api/v1/bridges/%s/deregister", "{}"}},
    {"USER_INFO", {"/api/v1/user", ""}},
};

namespace {

// A text placed between the template's quotes, escaped so that any e-mail address, password
// or bridge name leaves the body valid JSON with the text's exact characters.
std::string jsonText(std::string_view s) {
  // AppendJsonString writes the enclosing quotes as well, but the templates already have them, so
  // the first and last characters are cut off: pa"ss is first "pa\"ss" and then pa\"ss.
  std::string quoted;
  util::AppendJsonString(quoted, s, util::JsonEscape::Plain);
  return quoted.substr(1, quoted.size() - 2);
}

// An unknown key throws std::out_of_range here, while makeRequest answers it with the empty text.
// The callers pass literal keys that are in the table.
std::string contextOf(std::string_view key) { return std::string(ApiEntries.at(key).Context); }

// The answer body broke off: nothing sensible can be made of a half-read answer, and the
// program ends the way a fatal log line does, with the local time before the error.
[[noreturn]] void endOnBodyReadFailure(const util::Error& err) {
  // tm_year counts from 1900 and tm_mon from 0, hence the additions below: 124 and 0 print as
  // 2024/01.
  const auto t = platform::ToLocalTime(std::time(nullptr)).fields;
  std::cout.flush();
  std::cerr << fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                           t.tm_hour, t.tm_min, t.tm_sec)
            << err.Text() << '\n';
  util::Exit(1);
}

asio::awaitable<std::string> send(http::Request request) {
  auto response = co_await http::Send(std::move(request));
  // Checked before anything else and for every operation, so even Logout, which ignores its
  // answer, ends the process when the body breaks off.
  if (response.BodyError) endOnBodyReadFailure(response.BodyError);
  co_return response.Answered ? std::move(response.Body) : std::string();
}

// Steps shared by the answering operations: no text is "Unable ...", an unreadable one
// "Invalid ...", each followed by the base URL.
template <class R>
R readAnswer(const std::string& text, std::string_view noAnswer, std::string_view unreadable,
             const std::string& apiUrl) {
  R answer{};
  if (text.empty()) {
    answer.Success = false;
    answer.Error.Message = std::string(noAnswer) + apiUrl;
    return answer;
  }
  // The read may have set Success to true before it failed, as {"success":true,"item":"t"} does,
  // so it is put back to false. Other members that were read, such as Error.Code, stay as they
  // are.
  if (ReadAnswer(text, answer)) {
    answer.Success = false;
    answer.Error.Message = std::string(unreadable) + apiUrl;
  }
  return answer;
}

}  // namespace

// The parameters are taken by value because a coroutine may resume after the caller's temporaries
// are gone; its frame then holds its own copies.
asio::awaitable<std::string> makeRequest(std::string baseUrl, std::string method, std::string key,
                                         std::string body) {
  const auto entry = ApiEntries.find(key);
  if (entry == ApiEntries.end()) co_return std::string();
  http::Request request{std::move(method),
                        baseUrl + std::string(entry->second.Context),
                        {"Content-Type: application/json"},
                        std::move(body)};
  co_return co_await send(std::move(request));
}

// Takes a finished URL instead of a key, since the deregister path must have its bridge id filled
// in before it can be joined to the base URL.
asio::awaitable<std::string> makeRequestWithToken(std::string url, std::string method, std::string token,
                                                  std::string body) {
  http::Request request{std::move(method),
                        std::move(url),
                        {"Authorization: Bearer " + token, "Content-Type: application/json"},
                        std::move(body)};
  co_return co_await send(std::move(request));
}

asio::awaitable<AuthResponse> Client::Login(std::string apiUrl, std::string email, std::string password,
                                            bool extended) {
  std::string body =
      util::Sprintf(ApiEntries.at("LOGIN").Template, jsonText(email), jsonText(password), extended);
  // apiUrl is copied here, not moved, because the failure texts below still need it.
  const std::string text = co_await makeRequest(apiUrl, "POST", "LOGIN", std::move(body));
  co_return readAnswer<AuthResponse>(text, "Unable to login to Tamsorin @ ",
                                     "Invalid login response from Tamsorin @ ", apiUrl);
}

asio::awaitable<Outcome> Client::Logout(std::string apiUrl, std::string token) {
  co_await makeRequestWithToken(apiUrl + contextOf("LOGOUT"), "POST", std::move(token), "");
  Outcome out;
  // Set without looking at the answer: a caller that logs out has nothing to retry or report.
  out.Success = true;
  co_return out;
}

asio::awaitable<UserInfoResponse> Client::GetUserInfo(std::string apiUrl, std::string token) {
  const std::string text =
      co_await makeRequestWithToken(apiUrl + contextOf("USER_INFO"), "GET", std::move(token), "");
  co_return readAnswer<UserInfoResponse>(text, "Unable to get user info from Tamsorin @ ",
                                         "Invalid get user info response from Tamsorin @ ", apiUrl);
}

asio::awaitable<ClientRegistrationResponse> Client::RegisterBridgeClient(std::string apiUrl,
                                                                         std::string token,
                                                                         BridgeClient client) {
  // The arguments follow the template's order: uuid, organizationId, name, personal. The two texts
  // are escaped, the number and the flag go in bare.
  std::string body = util::Sprintf(ApiEntries.at("REGISTER_CLIENT").Template, jsonText(client.Uuid),
                                   client.OrganizationId, jsonText(client.BridgeName), client.Private);
  const std::string text = co_await makeRequestWithToken(apiUrl + contextOf("REGISTER_CLIENT"), "POST",
                                                         std::move(token), std::move(body));
  co_return readAnswer<ClientRegistrationResponse>(text, "Unable to register bridge client on Tamsorin @ ",
                                                   "Invalid register bridge client response from Tamsorin @ ",
                                                   apiUrl);
}

asio::awaitable<Outcome> Client::DeregisterBridgeClient(std::string apiUrl, std::string token,
                                                        std::string bridgeId) {
  // The id "u-1" gives /api/v1/bridges/u-1/deregister. The body "{}" has no places, so it is taken
  // from the table without formatting.
  const std::string path = util::Sprintf(ApiEntries.at("DE_REGISTER_CLIENT").Context, bridgeId);
  const std::string text = co_await makeRequestWithToken(
      apiUrl + path, "PUT", std::move(token), std::string(ApiEntries.at("DE_REGISTER_CLIENT").Template));
  co_return readAnswer<Outcome>(text, "Unable to deregister bridge client on Tamsorin @ ",
                                "Invalid deregister bridge client response from Tamsorin @ ", apiUrl);
}

}  // namespace bridge::tamsorin
