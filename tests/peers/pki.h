// A test PKI made at test time: a CA, a server certificate for 127.0.0.1 and
// localhost, and certificates that a client must refuse.
#pragma once
#include <string>

#include "tests/peers/peer_server.h"

namespace vmk_peers {

class TestPki {
 public:
  // Writes every file into `folder` (which must exist); ok() tells whether
  // that worked.
  explicit TestPki(const std::string& folder);

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  // The CA certificate to hand to the code under test as its trusted root.
  const std::string& ca_file() const { return ca_file_; }
  // Signed by the CA, names IP 127.0.0.1 and DNS localhost.
  const ServerCert& server() const { return server_; }
  // Signed by the CA, names only DNS "wrong.invalid".
  const ServerCert& wrong_name() const { return wrong_name_; }
  // Right names, signed by a CA that the client does not trust.
  const ServerCert& untrusted() const { return untrusted_; }
  // Right names, self-signed.
  const ServerCert& self_signed() const { return self_signed_; }

 private:
  bool ok_ = false;
  std::string error_;
  std::string ca_file_;
  ServerCert server_, wrong_name_, untrusted_, self_signed_;
};

}  // namespace vmk_peers
