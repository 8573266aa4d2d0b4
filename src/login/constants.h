// Fixed values of the account sign-in and the cloud directory, with their units.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace tovi::login {
using namespace std::chrono_literals;

// The authorization-code flow for native applications.
inline constexpr std::string_view kClientID = "tovi-desktop";
inline constexpr std::string_view kResponseType = "code";
inline constexpr std::string_view kChallengeMethod = "S256";
inline constexpr std::string_view kLoopbackHost = "127.0.0.1";
inline constexpr std::string_view kRedirectPath = "/callback";
inline constexpr std::string_view kAuthorizePath = "/authorize";
inline constexpr std::string_view kTokenPath = "/token";

// The cloud service's JSON API.
inline constexpr std::string_view kMePath = "/api/me";
inline constexpr std::string_view kComputersPath = "/api/computers";
inline constexpr std::string_view kSessionsPath = "/api/sessions";

// How long the browser may take to come back to the loopback listener.
inline constexpr auto kLoginLimit = 180s;
// An access token this close to its expiry is refreshed before use.
inline constexpr auto kRefreshMargin = 60s;
// Every cloud request: connecting, sending and reading the answer together.
inline constexpr auto kRequestLimit = 20s;
// Token lifetimes beyond this are taken as this, so that expiry arithmetic cannot overflow.
inline constexpr auto kMaxTokenLifetime = std::chrono::hours(24 * 365 * 10);

// The cloud service answers with small JSON records; anything larger is refused unread.
inline constexpr std::size_t kMaxAnswerBytes = 16 << 20;
inline constexpr long kMaxRedirects = 10;

// The keychain item that holds the refresh token.
inline constexpr std::string_view kKeychainService = "Tovi";
inline constexpr std::string_view kKeychainAccount = "refresh-token";
inline constexpr std::string_view kKeychainLabel = "Tovi";
// What a keychain tool may print before it is cut off (a token is far smaller).
inline constexpr std::size_t kMaxToolOutput = 64 << 10;

// The loopback listener serves a browser; requests are small.
inline constexpr std::size_t kServerHeaderLimit = 16 << 10;
inline constexpr std::size_t kServerBodyLimit = 1 << 20;
inline constexpr auto kServerIdleLimit = 30s;

}  // namespace tovi::login
