// The broker's one-shot forms, with an authenticator that knows one
// password; the PAM form is tested under pam_wrapper (pam_test.cc).
#include "probe/helper/authorization.h"

#include <gtest/gtest.h>

namespace probe::helper {
namespace {

class OnePassword final : public Authenticator {
 public:
  bool authenticate(const std::string&, const std::string& password) override {
    ++asked;
    return password == "right";
  }
  static inline int asked = 0;
};

class BrokerTest : public ::testing::Test {
 protected:
  base::ManualClock clock_;
  // root's own group stands in for the administrators' group; nobody is not
  // in it.
  Broker broker_{std::make_unique<OnePassword>(), BrokerSettings{"root", std::chrono::seconds(60)},
                 clock_};
};

TEST_F(BrokerTest, AFormHoldsOnceWithinItsLifetime) {
  auto form = broker_.authorize("root", "right");
  ASSERT_TRUE(form) << form.error().text();
  EXPECT_EQ(form->size(), 32u);
  EXPECT_TRUE(broker_.personAuthorized(*form));
  EXPECT_FALSE(broker_.personAuthorized(*form));  // used
  auto other = broker_.authorize("root", "right");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *form);
}

TEST_F(BrokerTest, AnExpiredFormDoesNotHold) {
  auto form = broker_.authorize("root", "right");
  ASSERT_TRUE(form);
  clock_.Advance(std::chrono::seconds(60));
  EXPECT_FALSE(broker_.personAuthorized(*form));
}

TEST_F(BrokerTest, BytesThatAreNoFormDoNotHold) {
  auto form = broker_.authorize("root", "right");
  ASSERT_TRUE(form);
  for (const std::string& bytes :
       {std::string(), form->substr(0, 31), *form + "x", std::string(32, '\0')}) {
    EXPECT_FALSE(broker_.personAuthorized(bytes)) << bytes.size();
  }
  EXPECT_TRUE(broker_.personAuthorized(*form));  // the near misses did not use it up
}

TEST_F(BrokerTest, OnlyAnAdministratorsRightPasswordMakesAForm) {
  OnePassword::asked = 0;
  for (auto [user, password] : {std::pair{"root", "wrong"}, std::pair{"root", ""},
                                std::pair{"nobody", "right"}, std::pair{"no-such-user", "right"}}) {
    auto form = broker_.authorize(user, password);
    ASSERT_FALSE(form) << user;
    EXPECT_EQ(form.error().text(), "the name or password is not an administrator's");
  }
  // Accounts outside the group never reach the password check.
  EXPECT_EQ(OnePassword::asked, 1);
}

TEST_F(BrokerTest, TheOldestFormGivesWayBeyondTheCap) {
  Broker small(std::make_unique<OnePassword>(), BrokerSettings{"root", std::chrono::seconds(60), 2},
               clock_);
  auto a = small.authorize("root", "right");
  clock_.Advance(std::chrono::seconds(1));
  auto b = small.authorize("root", "right");
  auto c = small.authorize("root", "right");
  EXPECT_FALSE(small.personAuthorized(*a));
  EXPECT_TRUE(small.personAuthorized(*b));
  EXPECT_TRUE(small.personAuthorized(*c));
}

}  // namespace
}  // namespace probe::helper
