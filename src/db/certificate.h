// One record of the certificate list as the local store keeps it.
#pragma once

#include <cstdint>
#include <string>

namespace korvane::db {

struct Certificate {
  int64_t ID = 0;
  std::string Domain;
  std::string Status;     // "有效", "过期" or "待签发"
  int64_t CreateTime = 0;  // Unix seconds, start of validity
  int64_t ExpireTime = 0;  // Unix seconds, end of validity
  std::string PublicKey;   // certificate PEM, leaf first
  std::string PrivateKey;  // private key PEM
  std::string CertPath;
  std::string KeyPath;
  std::string CertSource;  // "west", "mirvo", "local" or "placeholder"

  bool operator==(const Certificate&) const = default;
};

}  // namespace korvane::db
