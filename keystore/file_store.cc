// The file store: "<device id>.key" and "<device id>.token" in one directory.
//
// Both files appear whole or not at all. A new key is written into a
// temporary file and linked into place, so that a crash or a failed write
// never leaves a torn key that every later call would refuse; a token is
// written into a temporary file and renamed over the old one. Temporary
// files are removed on every way out; one left by a crash keeps a ".tmp"
// name that no reader looks at and Forget removes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "keystore/keystore.h"

namespace keystore {

namespace {

constexpr std::string_view kKeySuffix = ".key";
constexpr std::string_view kTokenSuffix = ".token";
constexpr std::string_view kTempMark = ".tmp";

// Reads a secret file: refused when group or others have any right to it,
// at most kMaxSecretBytes read, white space trimmed. word is "key" or
// "token". A missing file stays recognisable (base::ErrNotExist).
base::Result<std::string> ReadSecretFile(const std::filesystem::path& path, std::string_view word) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const base::Error cause = base::PathError("open", path, errno);
    return base::Fail(base::Wrapf(cause, "keystore: open {} file: {}", word, cause));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const base::Error cause = base::PathError("stat", path, errno);
    return base::Fail(base::Wrapf(cause, "keystore: stat {} file: {}", word, cause));
  }
  const mode_t perm = st.st_mode & 0777;
  if ((perm & 0177) != 0) {
    return base::Failf("keystore: {} file {} has mode {:04o}, want {:04o}", word, path.string(),
                       perm, kKeyFileMode);
  }
  std::string text(kMaxSecretBytes, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const base::Error cause = base::PathError("read", path, errno);
      return base::Fail(base::Wrapf(cause, "keystore: read {} file: {}", word, cause));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return std::string(base::TrimSpace(text));
}

base::Error Prefixed(const base::Error& err) { return base::Wrap(err, "keystore"); }

}  // namespace

base::Result<engine::Keystore::PrivateKeyResult> FileStore::PrivateKey(std::string_view device_id) {
  if (auto st = ValidateDeviceID(device_id); !st) return base::Fail(Prefixed(st.error()));
  const std::string name = std::string(device_id) + std::string(kKeySuffix);
  const std::filesystem::path path = dir_ / name;
  const auto read_stored = [&]() -> base::Result<PrivateKeyResult> {
    auto key = ReadSecretFile(path, "key");
    if (!key) return base::Fail(key.error());
    if (auto st = ValidateKey(*key); !st) {
      return base::Fail(
          base::Wrapf(st.error(), "keystore: key file {}: {}", path.string(), st.error()));
    }
    return PrivateKeyResult{std::move(*key), false};
  };

  auto stored = read_stored();
  if (stored || !base::Is(stored.error(), base::ErrNotExist)) return stored;

  auto pair = engine::GenerateKeypair();
  if (!pair) return base::Fail(base::Wrap(pair.error(), "keystore: generate key"));
  if (auto st = base::MkdirAll(dir_, kKeyDirMode); !st)
    return base::Fail(base::Wrap(st.error(), "keystore: create key directory"));
  auto tmp = base::TempFile::Create(dir_, name + std::string(kTempMark));
  if (!tmp) return base::Fail(base::Wrap(tmp.error(), "keystore: create key file"));
  if (auto st = tmp->Write(pair->private_key + "\n"); !st)
    return base::Fail(base::Wrap(st.error(), "keystore: write key file"));
  if (auto st = tmp->Sync(); !st)
    return base::Fail(base::Wrap(st.error(), "keystore: write key file"));
  if (auto st = tmp->Close(); !st)
    return base::Fail(base::Wrap(st.error(), "keystore: write key file"));
  if (auto st = tmp->LinkAs(path); !st) {
    // Another caller made the key first: its key is the device's.
    if (base::Is(st.error(), base::ErrExist)) return read_stored();
    return base::Fail(base::Wrap(st.error(), "keystore: create key file"));
  }
  return PrivateKeyResult{std::move(pair->private_key), true};
}

base::Status FileStore::SaveToken(std::string_view device_id, std::string_view token) {
  if (auto st = ValidateDeviceID(device_id); !st) return base::Fail(Prefixed(st.error()));
  if (auto st = ValidateToken(token); !st) return base::Fail(Prefixed(st.error()));
  if (auto st = base::MkdirAll(dir_, kKeyDirMode); !st)
    return base::Fail(base::Wrap(st.error(), "keystore: create token directory"));
  const std::string name = std::string(device_id) + std::string(kTokenSuffix);
  auto tmp = base::TempFile::Create(dir_, name + std::string(kTempMark));
  if (!tmp) return base::Fail(base::Wrap(tmp.error(), "keystore: create token file"));
  std::string line(token);
  line += '\n';
  if (auto st = tmp->Write(line); !st)
    return base::Fail(base::Wrap(st.error(), "keystore: write token file"));
  if (auto st = tmp->Sync(); !st)
    return base::Fail(base::Wrap(st.error(), "keystore: write token file"));
  if (auto st = tmp->Close(); !st)
    return base::Fail(base::Wrap(st.error(), "keystore: write token file"));
  if (auto st = tmp->Chmod(kKeyFileMode); !st)
    return base::Fail(base::Wrap(st.error(), "keystore: set the token file mode"));
  if (auto st = tmp->RenameOver(dir_ / name); !st)
    return base::Fail(base::Wrap(st.error(), "keystore: replace token file"));
  return base::Ok();
}

base::Result<std::string> FileStore::LoadToken(std::string_view device_id) {
  if (auto st = ValidateDeviceID(device_id); !st) return base::Fail(Prefixed(st.error()));
  const std::filesystem::path path = dir_ / (std::string(device_id) + std::string(kTokenSuffix));
  auto token = ReadSecretFile(path, "token");
  if (!token) {
    if (base::Is(token.error(), base::ErrNotExist)) return base::Fail(Prefixed(ErrNoToken));
    return base::Fail(token.error());
  }
  if (auto st = ValidateToken(*token); !st) {
    return base::Fail(
        base::Wrapf(st.error(), "keystore: token file {}: {}", path.string(), st.error()));
  }
  return token;
}

base::Status FileStore::Forget(std::string_view device_id) {
  if (auto st = ValidateDeviceID(device_id); !st) return base::Fail(Prefixed(st.error()));
  const std::string id(device_id);
  base::Error first;
  const auto remove = [&](const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && !first)
      first = base::PathError("remove", path, errno);
  };
  remove(dir_ / (id + std::string(kKeySuffix)));
  remove(dir_ / (id + std::string(kTokenSuffix)));

  // Leftovers of writes that a crash cut short, of the token and the key.
  const std::string token_tmp = id + std::string(kTokenSuffix) + std::string(kTempMark);
  const std::string key_tmp = id + std::string(kKeySuffix) + std::string(kTempMark);
  std::error_code ec;
  std::vector<std::filesystem::path> leftovers;
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(token_tmp) || name.starts_with(key_tmp)) leftovers.push_back(it->path());
  }
  for (const auto& path : leftovers) remove(path);

  if (first) return base::Fail(Prefixed(first));
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Failf("keystore: look for leftover token files: open {}: {}", dir_.string(),
                       ec.message());
  }
  return base::Ok();
}

}  // namespace keystore
