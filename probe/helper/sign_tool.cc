// wendle-probe-sign: a test utility that makes a team key pair and signs a
// program into its detached signature file.
//
//   wendle-probe-sign keygen TEAM SECRET-KEY-FILE TEAM-KEY-FILE
//   wendle-probe-sign sign SECRET-KEY-FILE IDENTIFIER TEAM PROGRAM
#include <cstdio>
#include <string>

#include "base/encoding.h"
#include "base/files.h"
#include "probe/shared/signing.h"

int main(int argc, char** argv) {
  using namespace probe::signing;
  const auto fail = [](const std::string& why) {
    std::fprintf(stderr, "wendle-probe-sign: %s\n", why.c_str());
    return 1;
  };
  if (argc == 5 && std::string(argv[1]) == "keygen") {
    KeyPair k = newKeyPair();
    if (auto w = base::WriteFileAtomic(argv[3], base::Base64Encode(k.secretKey) + "\n", 0600); !w) {
      return fail(w.error().text());
    }
    if (auto w = base::WriteFileAtomic(argv[4], teamKeyText({argv[2], k.publicKey}), 0644); !w) {
      return fail(w.error().text());
    }
    return 0;
  }
  if (argc == 6 && std::string(argv[1]) == "sign") {
    auto key = readSecretKey(argv[2]);
    if (!key) return fail(key.error().text());
    if (auto s = sign(argv[5], argv[3], argv[4], *key); !s) return fail(s.error().text());
    return 0;
  }
  return fail(
      "usage: keygen TEAM SECRET-KEY-FILE TEAM-KEY-FILE | sign SECRET-KEY-FILE IDENTIFIER TEAM "
      "PROGRAM");
}
