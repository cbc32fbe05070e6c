// Detached Ed25519 signatures on libsodium; peers through SO_PEERCRED,
// SO_PEERPIDFD and /proc.
#include "probe/shared/signing.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <sodium.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/files.h"
#include "probe/shared/json.h"
#include "probe/shared/pidfd.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; older C libraries do not name it
#endif

namespace probe::signing {

namespace {

// Opens every signed message, so a signature made over other data cannot be presented as a code
// signature. sign and verify share it; change one character and each signature already written
// fails.
constexpr std::string_view kDomain = "wendle-probe code signature v1";
// The files are read whole into memory, so their size is bounded. What they hold is far smaller:
// 64 bytes of secret key or signature are 88 base64 characters, a 32-byte public key 44.
constexpr std::size_t kKeyFileMax = 4096;
constexpr std::size_t kSignatureFileMax = 4096;

// Closes a descriptor on scope exit.
struct Closer {
  int fd;
  ~Closer() {
    if (fd >= 0) ::close(fd);
  }
};

// SHA-512 of the whole file as 64 raw bytes, not hex. pread keeps its own offset, so hashing
// begins at byte 0 wherever the descriptor's position stands, and leaves that position alone.
base::Result<std::string> digest(int fd) {
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  unsigned char buf[64 * 1024];
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    // An interrupted read is repeated at the same offset. A short read is no end of file: only n
    // == 0 ends the loop, and off advances by what was really read.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Failf("read the program: {}", std::strerror(errno));
    if (n == 0) break;
    crypto_hash_sha512_update(&st, buf, static_cast<unsigned long long>(n));
    off += n;
  }
  std::string out(crypto_hash_sha512_BYTES, '\0');
  crypto_hash_sha512_final(&st, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// What is signed: the domain, the identifier and the team (each ended by a
// NUL, which neither may hold) and the program's digest.
std::string message(std::string_view identifier, std::string_view team, std::string_view sha) {
  // The NULs fix where each field ends: without them identifier "ab" with team "c" and identifier
  // "a" with team "bc" would be signed as the same bytes. The digest comes last at a fixed length
  // and needs no end mark.
  std::string m;
  m.append(kDomain).push_back('\0');
  m.append(identifier).push_back('\0');
  m.append(team).push_back('\0');
  m.append(sha);
  return m;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

KeyPair newKeyPair() {
  // sodium_init returns 1 when the library is already set up, so only a negative value is a
  // failure. The process then ends rather than hand out keys without a working random source.
  if (sodium_init() < 0) std::abort();
  KeyPair k{std::string(crypto_sign_PUBLICKEYBYTES, '\0'),
            std::string(crypto_sign_SECRETKEYBYTES, '\0')};
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(k.publicKey.data()),
                      reinterpret_cast<unsigned char*>(k.secretKey.data()));
  return k;
}

// The line readTeamKey takes apart again. That function splits at the first space, so the team
// itself must not hold one.
std::string teamKeyText(const TeamKey& key) {
  return key.team + " " + base::Base64Encode(key.publicKey) + "\n";
}

base::Result<TeamKey> readTeamKey(const std::filesystem::path& path) {
  auto text = base::ReadFileCapped(path, kKeyFileMax);
  if (!text) return std::unexpected(base::Wrap(text.error(), "team key"));
  std::string t = trimmed(*text);
  // For "TEAM KEY" sp is 4: the team is the four characters before it, the key everything after
  // it. A space at 0 would mean an empty team and is refused.
  auto sp = t.find(' ');
  if (sp == std::string::npos || sp == 0)
    return base::Failf("team key {}: not \"TEAM KEY\"", path.string());
  auto pub = base::Base64Decode(t.substr(sp + 1));
  // libsodium takes keys as bare pointers with no length, so a wrong size has to be caught here,
  // before verify hands the bytes over.
  if (!pub || pub->size() != crypto_sign_PUBLICKEYBYTES) {
    return base::Failf("team key {}: not a public key", path.string());
  }
  return TeamKey{t.substr(0, sp), *pub};
}

base::Result<std::string> readSecretKey(const std::filesystem::path& path) {
  auto text = base::ReadFileCapped(path, kKeyFileMax);
  if (!text) return std::unexpected(base::Wrap(text.error(), "secret key"));
  auto key = base::Base64Decode(trimmed(*text));
  if (!key || key->size() != crypto_sign_SECRETKEYBYTES) {
    return base::Failf("secret key {}: not a secret key", path.string());
  }
  return *key;
}

base::Status sign(const std::filesystem::path& executable, std::string_view identifier,
                  std::string_view team, std::string_view secretKey) {
  // crypto_sign_detached reads 64 bytes through this pointer whatever the string's size; a shorter
  // key would be read past its end.
  if (secretKey.size() != crypto_sign_SECRETKEYBYTES) return base::Failf("sign: not a secret key");
  int fd = ::open(executable.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Failf("sign: open {}: {}", executable.string(), std::strerror(errno));
  Closer closer{fd};
  auto sha = digest(fd);
  if (!sha) return std::unexpected(sha.error());
  const std::string m = message(identifier, team, *sha);
  std::string sig(crypto_sign_BYTES, '\0');
  // The null argument is the optional signature length, which is fixed at crypto_sign_BYTES for
  // Ed25519, the size sig was given above.
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(m.data()), m.size(),
                       reinterpret_cast<const unsigned char*>(secretKey.data()));
  // The identifier and team stand here in clear so that verify can say which of them differs; the
  // signature covers both as well, so editing them in the file gains nothing.
  Json doc{{"identifier", identifier}, {"team", team}, {"signature", base::Base64Encode(sig)}};
  return base::WriteFileAtomic(executable.string() + std::string(kSignatureSuffix),
                               JSON::string(doc) + "\n", 0644);
}

base::Status verify(int exeFd, const std::filesystem::path& sigPath, const Requirement& req) {
  if (req.key.publicKey.size() != crypto_sign_PUBLICKEYBYTES) {
    return base::Failf("no team key to check signatures with");
  }
  auto text = base::ReadFileCapped(sigPath, kSignatureFileMax);
  if (!text) return base::Failf("not signed: {}", text.error().text());
  Json doc = JSON::object(*text);
  // A missing field, or one that is not text, reads as an empty string. JSON::object gives an
  // empty object for unreadable text, so a damaged file ends in the same refusals as a wrong one.
  auto field = [&](const char* k) {
    auto it = doc.find(k);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (field("identifier") != req.identifier) {
    return base::Failf("signed as {:?}, not {:?}", field("identifier"), req.identifier);
  }
  if (field("team") != req.key.team)
    return base::Failf("signed by team {:?}, not {:?}", field("team"), req.key.team);
  auto sig = base::Base64Decode(field("signature"));
  if (!sig || sig->size() != crypto_sign_BYTES) return base::Failf("not a signature");
  // Hashing reads the whole executable, so it waits until the cheap comparisons have passed.
  auto sha = digest(exeFd);
  if (!sha) return std::unexpected(sha.error());
  // Built from the requirement, not from the file's claims, in the same field order as sign used.
  // A difference in any byte makes the check below fail.
  const std::string m = message(req.identifier, req.key.team, *sha);
  if (crypto_sign_verify_detached(
          reinterpret_cast<const unsigned char*>(sig->data()),
          reinterpret_cast<const unsigned char*>(m.data()), m.size(),
          reinterpret_cast<const unsigned char*>(req.key.publicKey.data())) != 0) {
    return base::Failf("the signature is not the team's, or the program changed since");
  }
  return base::Ok();
}

base::Result<Peer> checkPeer(int fd, const Requirement& req) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // These are the credentials the kernel recorded when the connection was made, not what the peer
  // says of itself. A pid of 0 stands for a process this pid namespace cannot see, and there is no
  // /proc entry to check for it.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) {
    return base::Failf("no credentials of the peer");
  }
  // The kernel's handle on the process that connected; older kernels lack
  // it, and a pidfd opened now is the best there is.
  int pidfd = -1;
  // getsockopt reads len as the room available and writes back the size used; it still holds the
  // size of ucred here and must be set again.
  len = sizeof pidfd;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) != 0) pidfd = pidfdOpen(cred.pid);
  if (pidfd < 0) return base::Failf("the peer is gone");
  Closer pidCloser{pidfd};
  const std::string proc = fmt::format("/proc/{}/exe", cred.pid);
  std::error_code ec;
  // The link's text serves to find the signature file and to report the program. The bytes to hash
  // come from the open below.
  auto program = std::filesystem::read_symlink(proc, ec);
  if (ec) return base::Failf("the peer's program cannot be read");
  // Opening the /proc entry itself reaches the file the process is running, even if another file
  // has since taken its path.
  int exe = ::open(proc.c_str(), O_RDONLY | O_CLOEXEC);
  if (exe < 0) return base::Failf("the peer's program cannot be read");
  Closer exeCloser{exe};
  // Still alive, so the pid still named the connecting process while its
  // program was opened.
  if (pidfdSignal(pidfd, 0) != 0) return base::Failf("the peer is gone");
  if (auto ok = verify(exe, program.string() + std::string(kSignatureSuffix), req); !ok) {
    return std::unexpected(ok.error());
  }
  return Peer{cred.pid, cred.uid, program.string()};
}

base::Status rootHeld(const std::filesystem::path& socketPath) {
  struct stat st {};
  // Made absolute and rid of "." and ".." so that the walk below climbs real parents up to "/".
  // This works on the text alone; lstat then refuses a symbolic link met on the way, as neither a
  // socket nor a folder.
  const std::filesystem::path abs = std::filesystem::absolute(socketPath).lexically_normal();
  if (::lstat(abs.c_str(), &st) != 0) return base::Failf("no socket at {}", abs.string());
  if (!S_ISSOCK(st.st_mode) || st.st_uid != 0)
    return base::Failf("{} is not a socket of root's", abs.string());
  // True only for the socket's own folder, where the sticky bit is no excuse. With /tmp at mode
  // 1777, /tmp/p.sock is refused, while /tmp/d/p.sock passes if root owns /tmp/d at mode 0755.
  bool first = true;
  for (std::filesystem::path dir = abs.parent_path();; dir = dir.parent_path()) {
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0)
      return base::Failf("{} is not a folder of root's", dir.string());
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (others_write && (first || !(st.st_mode & S_ISVTX)))
      return base::Failf("others may write in {}", dir.string());
    first = false;
    // The root is its own parent, so the loop must stop here, after the root has been checked too;
    // otherwise it would never end.
    if (dir == dir.root_path()) break;
  }
  return base::Ok();
}

base::Result<Peer> checkRootPeer(int fd, const std::filesystem::path& socketPath) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0)
    return base::Failf("no credentials of the peer");
  if (cred.uid != 0) return base::Failf("the peer does not run as root");
  if (auto held = rootHeld(socketPath); !held) return std::unexpected(held.error());
  // The program stays empty because the executable was not read: this peer is accepted for its uid
  // and its socket's place, not for a signature.
  return Peer{cred.pid, cred.uid, ""};
}

}  // namespace probe::signing
