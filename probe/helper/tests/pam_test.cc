// The broker on real PAM, under pam_wrapper: a PAM stack of the test's own
// (pam_matrix with a password file in a temporary folder), so no account of
// this machine and no real password is touched.
//
// pam_wrapper works by preloading, so the test binary starts itself again
// with the preload and the wrapper's settings in its environment.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "probe/helper/authorization.h"
#include "probe/helper/pam.h"

namespace probe::helper {
namespace {

constexpr const char* kService = "wendle-probe";

TEST(PamBrokerTest, TheRightPasswordOfAnAdministratorMakesAFormThatHoldsOnce) {
  // root is in its own group, which stands in for the administrators'.
  Broker broker(pamAuthenticator(kService), BrokerSettings{"root"});
  auto form = broker.authorize("root", "matrix-secret");
  ASSERT_TRUE(form) << form.error().text();
  EXPECT_EQ(form->size(), 32u);
  EXPECT_TRUE(broker.personAuthorized(*form));
  EXPECT_FALSE(broker.personAuthorized(*form));
}

TEST(PamBrokerTest, AWrongPasswordOrANonAdministratorMakesNone) {
  Broker broker(pamAuthenticator(kService), BrokerSettings{"root"});
  EXPECT_FALSE(broker.authorize("root", "not-the-secret"));
  // nobody's password is right in the stack's file, but nobody is no
  // administrator.
  EXPECT_FALSE(broker.authorize("nobody", "nobody-secret"));
  EXPECT_TRUE(pamAuthenticator(kService)->authenticate("nobody", "nobody-secret"));
}

TEST(PamBrokerTest, TheConfiguredServiceIsTheOneAsked) {
  // Another stack, whose password file knows nobody but nobody.
  EXPECT_FALSE(pamAuthenticator("another-service")->authenticate("root", "matrix-secret"));
  EXPECT_TRUE(pamAuthenticator("another-service")->authenticate("nobody", "nobody-secret"));
}

}  // namespace
}  // namespace probe::helper

int main(int argc, char** argv) {
  if (!::getenv("PAM_WRAPPER")) {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "probe-pam-XXXXXX").string();
    fs::path dir = ::mkdtemp(tmpl.data());
    const fs::path passdb = dir / "passdb";
    std::ofstream(passdb) << "root:matrix-secret:wendle-probe\nnobody:nobody-secret:wendle-probe\n";
    fs::create_directories(dir / "services");
    const std::string module = std::string(PAM_WRAPPER_MODULES) + "/pam_matrix.so";
    std::ofstream(dir / "services" / probe::helper::kService)
        << "auth required " << module << " passdb=" << passdb.string() << "\n"
        << "account required " << module << " passdb=" << passdb.string() << "\n";
    const fs::path otherdb = dir / "otherdb";
    std::ofstream(otherdb) << "nobody:nobody-secret:another-service\n";
    std::ofstream(dir / "services" / "another-service")
        << "auth required " << module << " passdb=" << otherdb.string() << "\n"
        << "account required " << module << " passdb=" << otherdb.string() << "\n";
    ::setenv("PROBE_PAM_TEST_DIR", dir.c_str(), 1);
    ::setenv("PAM_WRAPPER", "1", 1);
    ::setenv("PAM_WRAPPER_SERVICE_DIR", (dir / "services").c_str(), 1);
    // Sanitizers and deep binding do not mix; the sanitizer runtime need not
    // come first once the wrapper is preloaded.
    ::setenv("PAM_WRAPPER_DISABLE_DEEPBIND", "1", 1);
    // Debian's 1.1.4 reads the setting under another wrapper's name.
    ::setenv("UID_WRAPPER_DISABLE_DEEPBIND", "1", 1);
    std::string asan = ::getenv("ASAN_OPTIONS") ? ::getenv("ASAN_OPTIONS") : "";
    ::setenv("ASAN_OPTIONS",
             (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
    ::setenv("LD_PRELOAD", PAM_WRAPPER_LIBRARY, 1);
    std::vector<char*> args(argv, argv + argc);
    args.push_back(nullptr);
    ::execv("/proc/self/exe", args.data());
    return 127;
  }
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  if (const char* dir = ::getenv("PROBE_PAM_TEST_DIR")) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return rc;
}
