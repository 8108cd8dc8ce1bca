/*
 * Builds the argument list and time-out of each lark-cli call as a plain value; nothing here
 * starts a process. Callers pass the result to run_cli together with the path of the tool, as
 * login.cc and links.cc do. Tokens, codes and JSON are placed as given, so their form has to be
 * checked before they get here.
 */
#include "feishu/commands.h"

#include "feishu/schema.h"

namespace feishu::commands {

using std::chrono::seconds;

CliCommand version_probe() { return {{"--version"}, seconds(2)}; }

CliCommand auth_status() { return {{"auth", "status", "--json"}, seconds(10)}; }

// With --no-wait the tool answers with the link and device code instead of staying until the user
// agrees. login_finish does that waiting, hence 15 seconds here and 120 there.
CliCommand login_start() { return {{"auth", "login", "--domain", "base", "--no-wait", "--json"}, seconds(15)}; }

CliCommand login_finish(const std::string& device_code) {
  return {{"auth", "login", "--device-code", device_code, "--json"}, seconds(120)};
}

CliCommand table_list(const std::string& base_token) {
  return {{"base", "+table-list", "--as", "user", "--base-token", base_token, "--json"}, seconds(20)};
}

CliCommand base_create(const std::string& asset_fields) {
  return {{"base", "+base-create", "--as", "user", "--name", kBaseName, "--table-name", std::string(kAssetTableName), "--fields",
           asset_fields, "--json"},
          seconds(45)};
}

// For a Base that exists already: base_create makes the same table together with a new Base.
CliCommand asset_table_create(const std::string& base_token, const std::string& asset_fields) {
  return {{"base", "+table-create", "--as", "user", "--base-token", base_token, "--name", std::string(kAssetTableName), "--fields",
           asset_fields, "--json"},
          seconds(45)};
}

CliCommand comment_table_create(const std::string& base_token, const std::string& comment_fields) {
  return {{"base", "+table-create", "--as", "user", "--base-token", base_token, "--name", std::string(kCommentTableName),
           "--fields", comment_fields, "--json"},
          seconds(30)};
}

CliCommand url_resolve(const std::string& url) {
  return {{"base", "+url-resolve", "--as", "user", "--url", url, "--json"}, seconds(20)};
}

CliCommand record_write(const std::string& method, const std::string& path, const std::string& body) {
  return {{"api", method, path, "--as", "user", "--data", body}, seconds(30)};
}

}  // namespace feishu::commands
