// A login session. Never exchanged with clients.
#pragma once

#include "Models/User.hpp"
#include "Platform/Time.hpp"

namespace Models {

struct Session : Base {
  Platform::Uuid UserID;
  Models::User User;  // loaded together with the session
  Platform::Time Expiry;

  // True exactly when Expiry lies strictly before `now`.
  bool IsExpired(const Platform::Time& now = Platform::Time::Now()) const { return Expiry < now; }

  static constexpr std::string_view Table = "sessions";
  static constexpr auto Fields() {
    using namespace Platform;
    return std::tuple{
        IdColumn<Session>(&Session::ID, "-", Secret),
        Column(&Session::UserID, "user_id", "-", NotNull),
        BelongsTo(&Session::User, "-", &Session::UserID, "fk_sessions_user"),
        Column(&Session::Expiry, "expiry", "-"),
    };
  }
  // The sweep deletes by expiry every minute: without it each sweep reads
  // the whole table to find the few sessions that just expired.
  static constexpr auto Indexes() {
    using namespace Platform;
    return std::tuple{Index(&Session::Expiry)};
  }
};

}  // namespace Models
