// The cloud service's token, kept in the desktop's Secret Service (never in
// the page, its storage or its logs) and attached by the HTTP plug-in to the
// requests for the cloud service's origin only.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace shell {

// The Secret Service item that holds the token: schema name and attribute.
inline constexpr char kCloudTokenSchema[] = "com.marrowlake.desktop.CloudToken";
inline constexpr char kCloudTokenAttribute[] = "origin";

// How long a token read from the store (or its absence) is used before the
// store is asked again.
inline constexpr std::chrono::milliseconds kCloudTokenKept = std::chrono::minutes(1);

// The "Authorization" value for the cloud service: "Bearer " + the token
// `look_up` reads from the store, "" while none is stored (a store that
// cannot be read, nullopt, leaves the value read before). What was read is
// used for `kept`; `credential(true)` (the service refused the value in use)
// reads the store again at once, so a token replaced or removed there stops
// being sent.
std::function<std::string(bool fresh)> cached_credential(std::function<std::optional<std::string>()> look_up,
                                                         std::chrono::milliseconds kept = kCloudTokenKept);

// The same over the token stored in the Secret Service for `origin`.
std::function<std::string(bool fresh)> secret_service_credential(std::string origin,
                                                                 std::chrono::milliseconds kept = kCloudTokenKept);

}  // namespace shell
