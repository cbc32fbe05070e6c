// PAM with a conversation that answers the password prompt and nothing else.
#include "probe/helper/pam.h"

#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>

#include <sodium.h>

namespace probe::helper {

namespace {

// Checks a user's password through PAM: authenticate starts a session, and PAM calls converse back
// with its messages while the modules run. The password travels as the conversation's data
// pointer, and converse answers with heap copies that PAM frees after success. Messages of other
// styles, such as plain information, keep the null reply that calloc gave them.
int converse(int n, const pam_message** msgs, pam_response** out, void* data) {
  const auto* password = static_cast<const std::string*>(data);
  if (n <= 0) return PAM_CONV_ERR;
  auto* replies =
      static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(n), sizeof(pam_response)));
  if (!replies) return PAM_BUF_ERR;
  for (int i = 0; i < n; ++i) {
    if (msgs[i]->msg_style == PAM_PROMPT_ECHO_OFF) {
      replies[i].resp = ::strdup(password->c_str());
    } else if (msgs[i]->msg_style == PAM_PROMPT_ECHO_ON) {
      // Nothing here may ask anything but the password.
      for (int j = 0; j < i; ++j) {
        if (replies[j].resp) {
          // After a refusal PAM does not take the replies, so copies already made are wiped before
          // they are freed.
          sodium_memzero(replies[j].resp, std::strlen(replies[j].resp));
          std::free(replies[j].resp);
        }
      }
      std::free(replies);
      return PAM_CONV_ERR;
    }
  }
  *out = replies;
  return PAM_SUCCESS;
}

class PamAuthenticator final : public Authenticator {
 public:
  explicit PamAuthenticator(std::string service) : service_(std::move(service)) {}

  bool authenticate(const std::string& user, const std::string& password) override {
    // The cast only fits PAM's void pointer; converse reads the string and does not change it.
    pam_conv conv{converse, const_cast<std::string*>(&password)};
    pam_handle_t* h = nullptr;
    int rc = ::pam_start(service_.c_str(), user.c_str(), &conv, &h);
    if (rc == PAM_SUCCESS) rc = ::pam_authenticate(h, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (rc == PAM_SUCCESS) rc = ::pam_acct_mgmt(h, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    // pam_end takes the last result because modules may see it in their cleanup.
    if (h) ::pam_end(h, rc);
    return rc == PAM_SUCCESS;
  }

 private:
  const std::string service_;
};

}  // namespace

std::unique_ptr<Authenticator> pamAuthenticator(std::string service) {
  return std::make_unique<PamAuthenticator>(std::move(service));
}

}  // namespace probe::helper
