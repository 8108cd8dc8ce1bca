// One secret entry owned by the program in the platform's credential store
// (the Secret Service on Linux). There is no plain-file fallback: without a
// Secret Service, reading finds nothing and storing fails.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace platform {

inline constexpr const char* kKeyringUnreachable = "读取系统钥匙串失败：无法连接系统钥匙串服务";

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored secret; nullopt when there is no entry (or no Secret Service
  // at all). May ask the user to unlock the keyring.
  virtual std::optional<std::string> read() = 0;
  // The same for a caller that cannot do without the store: a Secret Service
  // that cannot be reached at all fails with kKeyringUnreachable (and the
  // system's reason) instead of reading as no entry.
  virtual std::optional<std::string> read_required() = 0;
  // Whether an entry exists, asked without unlocking anything, so it never
  // waits on a prompt.
  virtual bool exists() = 0;
  // Creates or replaces the entry; fails (base::Failure) when it cannot.
  virtual void replace(const std::string& secret) = 0;
  // Deletes the entry; a missing entry or a missing Secret Service is fine.
  virtual void remove() = 0;
};

// The Secret Service entry with the given schema name and account.
class LibsecretStore : public SecretStore {
 public:
  LibsecretStore(std::string schema_name, std::string account);
  std::optional<std::string> read() override;
  std::optional<std::string> read_required() override;
  bool exists() override;
  void replace(const std::string& secret) override;
  void remove() override;

 private:
  std::optional<std::string> lookup(bool required);
  std::string schema_name_, account_;
};

// Kept in memory; for unit tests. `fail_with` makes every change fail;
// `unreachable` makes it answer as a Secret Service that cannot be reached.
class MemorySecretStore : public SecretStore {
 public:
  std::optional<std::string> read() override;
  std::optional<std::string> read_required() override;
  bool exists() override;
  void replace(const std::string& secret) override;
  void remove() override;

  std::string fail_with;
  bool unreachable = false;

 private:
  std::mutex mutex_;
  std::optional<std::string> secret_;
};

}  // namespace platform
