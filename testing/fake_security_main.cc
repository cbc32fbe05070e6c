// A stand-in for the keychain's `security` tool, for tests of the keychain
// store on machines that have no keychain.
//
// It answers the three commands the store uses, as the tool does:
//   find-generic-password -w -s SERVICE -a ACCOUNT [KEYCHAIN]
//   delete-generic-password -s SERVICE -a ACCOUNT [KEYCHAIN]
//   -i, reading lines "add-generic-password [-U] -s S -a A -w SECRET [KEYCHAIN]"
//       from standard input (words split at blanks; double quotes group a
//       word, and a backslash takes the next character as it is)
// A missing item exits 44 with the tool's message on standard error.
//
// Items live in the directory named by FAKE_SECURITY_DIR, one file per
// keychain, service and account. Every start appends one JSON line to
// "calls.jsonl" there: {"argv": [...], "env": [...]}, so a test can look at
// every command line and environment the tool was given. FAKE_SECURITY_FAIL
// names a command ("find-generic-password", "delete-generic-password",
// "add-generic-password") that then fails with exit status 1; for
// "add-generic-password" the tool also echoes the line it refused, and
// FAKE_SECURITY_FAIL=add-quietly makes the add complain on standard error
// but exit 0, as an interactive session that goes on after an error does.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/encoding.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kNotFound = 44;
constexpr int kDuplicate = 45;

fs::path g_dir;

struct Item {
  std::string service, account, secret, keychain;
  bool update = false, print = false;
};

fs::path ItemPath(const Item& item) {
  return g_dir / "items" /
         (base::HexEncode(item.keychain) + "_" + base::HexEncode(item.service) + "_" +
          base::HexEncode(item.account));
}

bool Failing(const std::string& command) {
  const char* fail = std::getenv("FAKE_SECURITY_FAIL");
  return fail && command == fail;
}

// Options of one command, from its words after the command name. -w takes
// the secret in an add and asks for the secret to be printed in a find.
std::optional<Item> Parse(const std::vector<std::string>& words, bool adding) {
  Item item;
  std::vector<std::string> rest;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    const auto value = [&](std::string& into) {
      if (i + 1 >= words.size()) return false;
      into = words[++i];
      return true;
    };
    if (w == "-U") {
      item.update = true;
    } else if (w == "-w" && !adding) {
      item.print = true;
    } else if (w == "-w" || w == "-s" || w == "-a") {
      std::string& into = w == "-w" ? item.secret : w == "-s" ? item.service : item.account;
      if (!value(into)) return std::nullopt;
    } else if (w.starts_with("-")) {
      return std::nullopt;
    } else {
      rest.push_back(w);
    }
  }
  if (rest.size() > 1) return std::nullopt;
  if (!rest.empty()) item.keychain = rest.front();
  return item;
}

std::optional<std::vector<std::string>> SplitLine(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\') {
      if (++i >= line.size()) return std::nullopt;
      word += line[i];
      in_word = true;
    } else if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (quoted) return std::nullopt;
  if (in_word) words.push_back(word);
  return words;
}

int Find(const Item& item) {
  if (Failing("find-generic-password")) {
    std::cerr << "security: the fake was told to fail\n";
    return 1;
  }
  std::ifstream in(ItemPath(item), std::ios::binary);
  if (!in) {
    std::cerr << "security: SecKeychainSearchCopyNext: The specified item could not be found in "
                 "the keychain.\n";
    return kNotFound;
  }
  std::stringstream secret;
  secret << in.rdbuf();
  if (item.print) std::cout << secret.str() << "\n";
  return 0;
}

int Delete(const Item& item) {
  if (Failing("delete-generic-password")) {
    std::cerr << "security: the fake was told to fail\n";
    return 1;
  }
  std::error_code ec;
  if (!fs::remove(ItemPath(item), ec)) {
    std::cerr << "security: SecKeychainSearchCopyNext: The specified item could not be found in "
                 "the keychain.\n";
    return kNotFound;
  }
  std::cout << "password has been deleted.\n";
  return 0;
}

int Add(const Item& item, const std::string& line) {
  if (Failing("add-generic-password")) {
    std::cerr << "security: could not run " << line << "\n";
    return 1;
  }
  if (Failing("add-quietly")) {
    std::cerr << "security: SecKeychainItemCreateFromContent: Write permissions error.\n";
    return 0;
  }
  const fs::path path = ItemPath(item);
  if (fs::exists(path) && !item.update) {
    std::cerr << "security: SecKeychainItemCreateFromContent: The specified item already exists "
                 "in the keychain.\n";
    return kDuplicate;
  }
  fs::create_directories(path.parent_path());
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << item.secret;
  }
  fs::rename(tmp, path);
  return 0;
}

int Interactive() {
  int status = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto words = SplitLine(line);
    if (!words || words->empty()) continue;
    const std::string command = words->front();
    auto item = Parse({words->begin() + 1, words->end()}, true);
    if (command != "add-generic-password" || !item) {
      std::cerr << "security: unknown command or options\n";
      status = 1;
      continue;
    }
    if (int st = Add(*item, line)) status = st;
  }
  return status;
}

void Record(int argc, char** argv) {
  nlohmann::json call;
  call["argv"] = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) call["argv"].push_back(argv[i]);
  call["env"] = nlohmann::json::array();
  for (char** e = environ; *e; ++e) call["env"].push_back(*e);
  std::ofstream out(g_dir / "calls.jsonl", std::ios::app);
  out << call.dump() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("FAKE_SECURITY_DIR");
  if (!dir || !*dir) {
    std::cerr << "fake security: FAKE_SECURITY_DIR is not set\n";
    return 2;
  }
  g_dir = dir;
  Record(argc, argv);
  if (argc < 2) return 2;
  const std::string command = argv[1];
  if (command == "-i" && argc == 2) return Interactive();
  auto item = Parse({argv + 2, argv + argc}, false);
  if (!item) {
    std::cerr << "security: bad options\n";
    return 2;
  }
  if (command == "find-generic-password") return Find(*item);
  if (command == "delete-generic-password") return Delete(*item);
  std::cerr << "security: unknown command " << command << "\n";
  return 2;
}
