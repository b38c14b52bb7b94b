/*
 * Builds throwaway certificates with OpenSSL and writes them as PEM files. The constructor makes
 * two CAs, then has MakeLeaf create a fresh key and certificate for each server case, varying only
 * the names and the issuer. MakeCert does the signing for CAs and leaves alike, and the Write
 * functions store the results. The CAs must exist before the leaves they sign, and the first
 * failure ends the work with an error text and ok_ still false.
 */
#include "tests/peers/pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdio.h>

#include <memory>

namespace vmk_peers {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// In OpenSSL's syntax for subject alternative names; the address needs the IP: form, since clients
// do not match an address against DNS entries.
const char kRightNames[] = "IP:127.0.0.1,DNS:localhost";

Key NewKey() { return Key(EVP_EC_gen("P-256")); }

// X509_add_ext stores a copy, so the extension made here is freed whether or not adding it worked.
// The -1 appends it at the end.
bool AddExt(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key`, issued by `issuer` (self-signed when null).
Cert MakeCert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
              bool ca, const char* names) {
  // Counts up across calls, so no two certificates made in one process share a serial number; an
  // issuer must not use one twice.
  static long serial = 1;
  Cert x(X509_new());
  if (!x) return nullptr;
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
  // Valid from an hour ago, so a slightly slow clock does not reject the certificate as not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 30L * 24 * 3600);
  X509_set_pubkey(x.get(), key);
  X509_NAME* subject = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Vellmark test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // For a self-signed certificate the issuer is its own subject, so this must come after the name
  // entries are filled in.
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : subject);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  bool ok = AddExt(x.get(), &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
            AddExt(x.get(), &ctx, NID_key_usage,
                   ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment") &&
            AddExt(x.get(), &ctx, NID_subject_key_identifier, "hash");
  if (ok && !ca) ok = AddExt(x.get(), &ctx, NID_ext_key_usage, "serverAuth");
  if (ok && names) ok = AddExt(x.get(), &ctx, NID_subject_alt_name, names);
  // Copies the issuer's subject key identifier, and "always" makes it an error if there is none;
  // every certificate made here gets one above.
  if (ok && issuer) ok = AddExt(x.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  // Signing comes last because the signature covers everything set before. Without an issuer key,
  // the certificate's own key signs.
  if (!ok || X509_sign(x.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) return nullptr;
  return x;
}

bool WriteCert(const std::string& path, X509* x) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = PEM_write_X509(f, x) == 1;
  // fclose stands first so that the file is closed even after a failed write, and so that an error
  // while flushing counts too.
  return fclose(f) == 0 && ok;
}

bool WriteKey(const std::string& path, EVP_PKEY* k) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return false;
  // No cipher and no passphrase: the key is stored in the clear, so a server can load it without a
  // prompt.
  bool ok = PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return fclose(f) == 0 && ok;
}

// Makes a leaf certificate with a fresh key and writes both.
bool MakeLeaf(const std::string& folder, const std::string& stem, const char* names, X509* issuer,
              EVP_PKEY* issuer_key, ServerCert& out) {
  Key key = NewKey();
  if (!key) return false;
  Cert cert = MakeCert(key.get(), stem.c_str(), issuer, issuer_key, false, names);
  out.cert_file = folder + "/" + stem + ".pem";
  out.key_file = folder + "/" + stem + ".key";
  // The test of cert comes first, so a null certificate is never handed to WriteCert.
  return cert && WriteCert(out.cert_file, cert.get()) && WriteKey(out.key_file, key.get());
}

}  // namespace

TestPki::TestPki(const std::string& folder) {
  Key ca_key = NewKey();
  Key other_key = NewKey();
  if (!ca_key || !other_key) {
    error_ = "key generation failed";
    return;
  }
  Cert ca = MakeCert(ca_key.get(), "Vellmark Test CA", nullptr, nullptr, true, nullptr);
  // Signs only the untrusted leaf. Its certificate is never written, so ca_file_ holds the first
  // CA alone.
  Cert other = MakeCert(other_key.get(), "Vellmark Other CA", nullptr, nullptr, true, nullptr);
  ca_file_ = folder + "/ca.pem";
  if (!ca || !other || !WriteCert(ca_file_, ca.get())) {
    error_ = "CA certificate failed";
    return;
  }
  if (!MakeLeaf(folder, "server", kRightNames, ca.get(), ca_key.get(), server_) ||
      !MakeLeaf(folder, "wrong_name", "DNS:wrong.invalid", ca.get(), ca_key.get(), wrong_name_) ||
      !MakeLeaf(folder, "untrusted", kRightNames, other.get(), other_key.get(), untrusted_) ||
      !MakeLeaf(folder, "self_signed", kRightNames, nullptr, nullptr, self_signed_)) {
    error_ = "server certificate failed";
    return;
  }
  ok_ = true;
}

}  // namespace vmk_peers
