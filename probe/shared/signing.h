// Code signing of the probe's two programs: a detached Ed25519 signature of
// a program's executable by the signing team's key, and the check of the
// process at the other end of a Unix-domain connection against a
// requirement (an identifier and a team).
//
// The signature file lies beside the executable, named as it followed by
// ".sig": one JSON object {"identifier", "team", "signature"}, the signature
// (base64) made over the identifier, the team and the SHA-512 of the
// executable's bytes. The team's public key is a setting (kept with the team
// id in a key file, "TEAM base64-public-key"), so a program signed by any
// other key, renamed to another identifier, or changed after signing fails.
//
// A connecting process is known by the kernel's credentials of the socket
// (its pid and uid), held as a pidfd from the moment it connected, and its
// executable is read through /proc while that pidfd shows the same process
// alive, so a pid reused meanwhile cannot pass for it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace probe::signing {

inline constexpr std::string_view kSignatureSuffix = ".sig";

struct TeamKey {
  std::string team;       // the team identifier ("W3QR7KJM2B")
  std::string publicKey;  // 32 bytes of Ed25519 public key
};

struct Requirement {
  std::string identifier;  // "com.zelt.probe", "com.zelt.probe.daemon"
  TeamKey key;
};

// A new Ed25519 key pair: 32 bytes of public key, 64 of secret key.
struct KeyPair {
  std::string publicKey;
  std::string secretKey;
};
KeyPair newKeyPair();

// The key file's text for a team key, and back. A secret key file holds the
// base64 of the 64-byte secret key alone.
std::string teamKeyText(const TeamKey& key);
base::Result<TeamKey> readTeamKey(const std::filesystem::path& path);
base::Result<std::string> readSecretKey(const std::filesystem::path& path);

// Signs the executable at path as identifier for team, writing path + ".sig".
base::Status sign(const std::filesystem::path& executable, std::string_view identifier,
                  std::string_view team, std::string_view secretKey);

// Whether the executable open at exeFd, whose signature file is sigPath,
// satisfies the requirement.
base::Status verify(int exeFd, const std::filesystem::path& sigPath, const Requirement& req);

struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
  std::string program;  // its executable's path as the kernel names it
};

// The process at the other end of the connected Unix socket fd, once it
// satisfies the requirement; an error saying why not otherwise.
base::Result<Peer> checkPeer(int fd, const Requirement& req);

// Whether only root can have put the socket at path: the socket and every
// folder above it belong to root, the socket's own folder is writable by
// root alone, and every folder above it is writable by root alone or
// sticky (a user may add names to /tmp but never take or replace root's).
base::Status rootHeld(const std::filesystem::path& socketPath);

// The root process at the other end of fd, when only root can have put
// its socket at socketPath. An app run by a person cannot read a root
// process's executable, so for a helper running as root the socket's place
// vouches for it.
base::Result<Peer> checkRootPeer(int fd, const std::filesystem::path& socketPath);

}  // namespace probe::signing
