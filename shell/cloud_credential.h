// The cloud service's token, kept in the desktop's Secret Service (never in
// the page, its storage or its logs) and attached by the HTTP plug-in to the
// requests for the cloud service's origin only.
#pragma once

#include <functional>
#include <string>

namespace shell {

// The Secret Service item that holds the token: schema name and attribute.
inline constexpr char kCloudTokenSchema[] = "com.marrowlake.desktop.CloudToken";
inline constexpr char kCloudTokenAttribute[] = "origin";

// The "Authorization" value for the cloud origin: "Bearer " + the stored
// token, "" while none is stored. A found token is kept for the process; a
// missing one is looked for again at most once a minute.
std::function<std::string()> secret_service_credential(std::string origin);

}  // namespace shell
