/*
 * Runs openssl three times in the given folder, and the order matters: the CA pair first, then the
 * server's key and signing request, then the signature that needs both. A failing step throws with
 * openssl's error output.
 */
#pragma once
// A CA of the test's own, made by openssl, and a server certificate it signed for
// every host of a fake HTTPS service: ca.pem, server.pem and server.key in `folder`.
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.h"

namespace quorvel::testing {

inline void test_certificates(const std::filesystem::path& folder, const std::vector<std::string>& hosts) {
  auto openssl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    platform::process::Options options;
    options.cwd = folder;
    auto result = platform::process::run(args, "", std::chrono::seconds(60), options);
    if (result.status != 0) throw std::runtime_error("openssl failed: " + result.err);
  };
  std::string names;
  // Hosts a.test and b.test give "DNS:a.test,DNS:b.test". The list goes in through an extension
  // file at signing, because openssl x509 does not copy a request's extensions by default.
  for (const auto& host : hosts) names += (names.empty() ? "DNS:" : ",DNS:") + host;
  std::ofstream(folder / "server.ext") << "subjectAltName=" << names << "\nbasicConstraints=CA:FALSE\n";
  const std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  auto with = [&](std::vector<std::string> args) {
    // The key options belong right after the subcommand "req"; -nodes leaves the key unencrypted,
    // so no passphrase is asked for.
    args.insert(args.begin() + 1, key.begin(), key.end());
    return args;
  };
  openssl(with({"req", "-x509", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Quorvel Test CA",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}));
  // hosts.front() requires at least one host.
  openssl(with({"req", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=" + hosts.front()}));
  openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
           "server.pem", "-days", "2", "-extfile", "server.ext"});
}

}  // namespace quorvel::testing
