// Every command line the program passes to `lark-cli`, with its time-out.
// Each value is one argument: nothing is joined, quoted or split.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace feishu {

struct CliCommand {
  std::vector<std::string> args;
  std::chrono::seconds timeout;
};

namespace commands {

// The name of a Base the set-up creates (its tables are named in schema.h).
inline constexpr const char* kBaseName = "Marrowlake 内容资产库";

CliCommand version_probe();
CliCommand auth_status();
CliCommand login_start();
CliCommand login_finish(const std::string& device_code);
CliCommand table_list(const std::string& base_token);
CliCommand base_create(const std::string& asset_fields);
CliCommand asset_table_create(const std::string& base_token, const std::string& asset_fields);
CliCommand comment_table_create(const std::string& base_token, const std::string& comment_fields);
CliCommand url_resolve(const std::string& url);
// METHOD is "POST" or "PUT", PATH an open-API record path, BODY compact JSON.
CliCommand record_write(const std::string& method, const std::string& path, const std::string& body);

}  // namespace commands
}  // namespace feishu
