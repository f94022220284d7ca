/*
 * Generates a private certificate authority and a server certificate it signs, then writes both
 * keys and both certificates as PEM files. CreateCertificates first checks the names and, unless
 * forced, that no output file exists. It then builds each key with newKey and each certificate
 * with newCertificate, which sets the serial, subject, validity and extensions (through
 * addExtension) and signs. Everything is serialised in memory by pemText before prepareDirectory
 * and writeFile touch the disk, so a failure up to that point leaves the disk unchanged.
 * RunCertCommand drives it from the global options and prints the next steps.
 */
#include "server/cli/cert_command.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include "common/file_io.h"
#include "common/openssl_handles.h"
#include "common/text_format.h"
#include "server/base/debug.h"
#include "server/cli/options.h"

namespace quorvel {
namespace {

// Lifetimes in days; newCertificate turns them into seconds, so the CA ends 315,360,000 s and the
// server certificate 71,280,000 s after the moment of signing.
constexpr long kCaValidDays = 3650;
constexpr long kServerValidDays = 825;
// Validity starts this long before now, for clients whose clock is behind.
constexpr long kBackdatedSeconds = 60 * 60;
// What every server certificate names, besides the -name values.
constexpr const char* kLocalNames[] = {"localhost", "127.0.0.1", "::1"};

using common::openssl::BioPtr;
using common::openssl::KeyPtr;
using common::openssl::X509Ptr;

// Reports the most recent entry on OpenSSL's per-thread error queue and then empties the queue, so
// a later failure never shows an older reason; an empty queue or an unknown code gives the generic
// text.
common::Error openSslError(const std::string& step) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = code == 0 ? nullptr : ERR_reason_error_string(code);
  return common::Error{"cert: " + step + ": " + (reason ? reason : "OpenSSL error")};
}

// The 16-byte buffer fits both an IPv4 and an IPv6 address; only the strict text forms inet_pton
// takes count, so "10.1" is not an address here.
bool isIpAddress(const std::string& name) {
  unsigned char address[16];
  return inet_pton(AF_INET, name.c_str(), address) == 1 ||
         inet_pton(AF_INET6, name.c_str(), address) == 1;
}

// A DNS name as certificates hold it: labels of letters, digits and
// hyphens, a leading "*." for a wildcard.
bool isDnsName(std::string_view name) {
  // "*.example.org" is checked as "example.org"; a bare "*." leaves nothing and is refused, and
  // the 253 limit applies after the prefix is removed.
  if (name.starts_with("*.")) name.remove_prefix(2);
  if (name.empty() || name.size() > 253) return false;
  // Counts characters of the current label: a leading dot or "a..b" fails at the dot, and a
  // trailing dot as in "a.b." leaves 0 and fails at the end.
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    // Anything outside letters, digits and hyphen, such as "_" or a space, is refused, as is a
    // label longer than 63 characters.
    if (!allowed || ++label > 63) return false;
  }
  return label > 0;
}

// The subjectAltName value for localhost, the loopback addresses and
// `names`, each once: "DNS:localhost,IP:127.0.0.1,...".
common::Result<std::string> subjectAltNames(const std::vector<std::string>& names) {
  std::vector<std::string> all(std::begin(kLocalNames), std::end(kLocalNames));
  for (const std::string& name : names) {
    if (!isIpAddress(name) && !isDnsName(name)) {
      return common::Fail("cert: -name " + common::Quote(name) +
                          " is neither a DNS name nor an IP address");
    }
    if (std::find(all.begin(), all.end(), name) == all.end()) all.push_back(name);
  }
  std::string value;
  for (const std::string& name : all) {
    if (!value.empty()) value += ",";
    value += (isIpAddress(name) ? "IP:" : "DNS:") + name;
  }
  return value;
}

common::Result<KeyPtr> newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return common::Fail(openSslError("generating a key"));
  return key;
}

// A random positive 127-bit serial number, as certificate authorities use.
common::Status setRandomSerial(X509* certificate) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  // 127 random bits keep the value below 2^127; BN_to_ASN1_INTEGER writes straight into the
  // certificate's own serial field.
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) == nullptr) {
    return common::Fail(openSslError("making a serial number"));
  }
  return common::Ok();
}

common::Status addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Giving both issuer and subject lets "hash" hash the subject's public key and "keyid:always"
  // read the issuer's subject key identifier, so the key must be set and the issuer must carry
  // that identifier before this is called.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr)
    return common::Fail(openSslError(std::string("extension ") + OBJ_nid2sn(nid)));
  const int added = X509_add_ext(certificate, extension, -1);
  // X509_add_ext stores its own copy, so this one is freed whether or not adding succeeded.
  X509_EXTENSION_free(extension);
  if (added != 1) return common::Fail(openSslError(std::string("extension ") + OBJ_nid2sn(nid)));
  return common::Ok();
}

// An extension as OpenSSL's text configuration writes it, e.g. NID_basic_constraints with
// "critical,CA:TRUE,pathlen:0".
struct Extension {
  int nid;
  std::string value;
};

// A certificate for `key`'s public half named `common_name`, signed by
// `issuer_key` (the issuer: `issuer`, or the certificate itself when null).
common::Result<X509Ptr> newCertificate(EVP_PKEY* key, const std::string& common_name, long days,
                                       X509* issuer, EVP_PKEY* issuer_key,
                                       const std::vector<Extension>& extensions) {
  X509Ptr certificate(X509_new());
  // Version 3 is what allows the extensions added below.
  if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1) {
    return common::Fail(openSslError("making a certificate"));
  }
  if (auto serial = setRandomSerial(certificate.get()); !serial)
    return common::Fail(serial.error());
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  const auto* organisation = reinterpret_cast<const unsigned char*>("quorvel");
  const auto* name = reinterpret_cast<const unsigned char*>(common_name.c_str());
  if (X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, organisation, -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, name, -1, -1, 0) != 1) {
    return common::Fail(openSslError("naming the certificate"));
  }
  // With no issuer the certificate is self-signed: its issuer name is its own subject, and it also
  // serves as the issuer for extension lookups.
  X509* signer = issuer ? issuer : certificate.get();
  if (X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer)) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -kBackdatedSeconds) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(certificate.get()), days * 24 * 60 * 60) == nullptr ||
      X509_set_pubkey(certificate.get(), key) != 1) {
    return common::Fail(openSslError("filling in the certificate"));
  }
  // Extensions come after X509_set_pubkey because "hash" needs the public key.
  for (const Extension& extension : extensions) {
    if (auto added = addExtension(certificate.get(), signer, extension.nid, extension.value);
        !added) {
      return common::Fail(added.error());
    }
  }
  // X509_sign returns the signature length, 0 on failure; with these P-256 keys the signature is
  // ECDSA over SHA-256.
  if (X509_sign(certificate.get(), issuer_key, EVP_sha256()) == 0) {
    return common::Fail(openSslError("signing the certificate"));
  }
  return certificate;
}

template <class Write>
common::Result<std::string> pemText(Write write) {
  // `write` must return 1 on success; the BIO's bytes are copied into the string before BioPtr
  // frees the BIO at return.
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || write(out.get()) != 1) return common::Fail(openSslError("writing PEM"));
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

common::Result<std::string> certificatePem(X509* certificate) {
  return pemText([certificate](BIO* out) { return PEM_write_bio_X509(out, certificate); });
}

// PKCS #8, unencrypted: what the server reads and most tools accept.
common::Result<std::string> keyPem(EVP_PKEY* key) {
  return pemText([key](BIO* out) {
    // A null cipher and no password write the key unencrypted.
    return PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

// Creates `directory` with mode 0700 when it is missing (its parents as
// usual); an existing one is left as it is.
common::Status prepareDirectory(const std::string& directory) {
  std::error_code error;
  // A stat error counts as missing; a plain file at the path then makes mkdir fail with EEXIST.
  if (std::filesystem::is_directory(directory, error)) return common::Ok();
  const std::filesystem::path path(directory);
  // Parents are created with the usual mode; only the last component gets 0700, e.g. for
  // "certs/local" only "local".
  if (path.has_parent_path() && !path.parent_path().empty()) {
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) {
      return common::Fail("cert: mkdir " + path.parent_path().string() + ": " + error.message());
    }
  }
  if (::mkdir(directory.c_str(), 0700) != 0)
    return common::Fail(common::FileError("mkdir", directory, errno));
  // The creation mask may have taken bits that 0700 asked for.
  if (::chmod(directory.c_str(), 0700) != 0)
    return common::Fail(common::FileError("chmod", directory, errno));
  return common::Ok();
}

common::Status writeFile(const std::string& path, const std::string& text, mode_t mode) {
  // Created with `mode` from the start, and set to it when it existed, so
  // that a key is never readable by others, not even for a moment.
  if (auto written = common::WriteWholeFile(path, "", common::WriteMode::kReplace, mode); !written)
    return written;
  if (::chmod(path.c_str(), mode) != 0)
    return common::Fail(common::FileError("chmod", path, errno));
  return common::WriteWholeFile(path, text, common::WriteMode::kReplace, mode);
}

}  // namespace

common::Status CreateCertificates(const std::string& directory,
                                  const std::vector<std::string>& names, bool force) {
  if (directory.empty()) return common::Fail("cert: give the directory to write to with -dir DIR");
  auto alt_names = subjectAltNames(names);
  if (!alt_names) return common::Fail(alt_names.error());
  const std::filesystem::path dir(directory);
  const char* kFiles[] = {kCaCertificateFile, kCaKeyFile, kServerCertificateFile, kServerKeyFile};
  if (!force) {
    for (const char* file : kFiles) {
      std::error_code error;
      // exists() with an error code gives false when it cannot look, so such a path does not stop
      // the command here.
      if (std::filesystem::exists(dir / file, error)) {
        return common::Fail("cert: " + (dir / file).string() +
                            " exists already: give -force to replace the files in " + directory);
      }
    }
  }

  auto ca_key = newKey();
  if (!ca_key) return common::Fail(ca_key.error());
  // Self-signed with its own key; pathlen:0 lets it sign only end-entity certificates, and its
  // subject key identifier is what the server's "keyid:always" needs.
  auto ca = newCertificate(ca_key->get(), "quorvel local CA", kCaValidDays, nullptr, ca_key->get(),
                           {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                            {NID_key_usage, "critical,keyCertSign,cRLSign"},
                            {NID_subject_key_identifier, "hash"}});
  if (!ca) return common::Fail(ca.error());
  auto server_key = newKey();
  if (!server_key) return common::Fail(server_key.error());
  // CN is always "localhost"; the names the server is checked against come from the subjectAltName
  // built above.
  auto server =
      newCertificate(server_key->get(), "localhost", kServerValidDays, ca->get(), ca_key->get(),
                     {{NID_basic_constraints, "critical,CA:FALSE"},
                      {NID_key_usage, "critical,digitalSignature"},
                      {NID_ext_key_usage, "serverAuth"},
                      {NID_subject_alt_name, *alt_names},
                      {NID_subject_key_identifier, "hash"},
                      {NID_authority_key_identifier, "keyid:always"}});
  if (!server) return common::Fail(server.error());

  // All four texts are made and checked before any file is written.
  auto ca_pem = certificatePem(ca->get());
  auto ca_key_pem = keyPem(ca_key->get());
  auto server_pem = certificatePem(server->get());
  auto server_key_pem = keyPem(server_key->get());
  for (const auto* text : {&ca_pem, &ca_key_pem, &server_pem, &server_key_pem})
    if (!*text) return common::Fail(text->error());

  if (auto prepared = prepareDirectory(directory); !prepared) return prepared;
  // Each key is written before its certificate; the text references point into the Result objects
  // above, which live until the function returns.
  const struct {
    const char* file;
    const std::string& text;
    mode_t mode;
  } kOutputs[] = {
      {kCaKeyFile, *ca_key_pem, 0600},
      {kCaCertificateFile, *ca_pem, 0644},
      {kServerKeyFile, *server_key_pem, 0600},
      {kServerCertificateFile, *server_pem, 0644},
  };
  for (const auto& output : kOutputs) {
    if (auto written = writeFile((dir / output.file).string(), output.text, output.mode); !written)
      return common::Fail("cert: " + written.error().message);
  }
  return common::Ok();
}

void RunCertCommand(const std::vector<std::string>&) {
  failIf(CreateCertificates(gCertDirectory, gCertNames, gForce));
  // The printed paths are built as the written ones are, directory / file name, so they name
  // exactly the files CreateCertificates made.
  const std::filesystem::path dir(gCertDirectory);
  writeStdout("Serve HTTPS with: quorvel start -tls_cert " +
              (dir / kServerCertificateFile).string() + " -tls_key " +
              (dir / kServerKeyFile).string() + "\n");
  writeStdout("Add " + (dir / kCaCertificateFile).string() +
              " to the trust store of the MDM server (and give it to clients: curl --cacert, " +
              "quorvel -tls -tls_ca).\n");
}

}  // namespace quorvel
