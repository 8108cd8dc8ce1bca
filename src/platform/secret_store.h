// One secret entry owned by the program in the platform's credential store
// (the Secret Service on Linux). There is no plain-file fallback: without a
// Secret Service, reading finds nothing and storing fails.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace platform {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored secret; nullopt when there is no entry (or no Secret Service
  // at all). May ask the user to unlock the keyring.
  virtual std::optional<std::string> read() = 0;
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
  bool exists() override;
  void replace(const std::string& secret) override;
  void remove() override;

 private:
  std::string schema_name_, account_;
};

// Kept in memory; for unit tests. `fail_with` makes every change fail.
class MemorySecretStore : public SecretStore {
 public:
  std::optional<std::string> read() override;
  bool exists() override;
  void replace(const std::string& secret) override;
  void remove() override;

  std::string fail_with;

 private:
  std::mutex mutex_;
  std::optional<std::string> secret_;
};

}  // namespace platform
