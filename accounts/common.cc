// The accounts module's small shared pieces: the answer excerpt, the
// account-derived ids and the JSON helpers.
#include <fmt/format.h>

#include "accounts/account_id.h"
#include "accounts/errors.h"
#include "accounts/internal.h"
#include "base/encoding.h"
#include "base/text.h"

namespace accounts {

// Holds the pure text and JSON steps that the module's calls share, plus a bounded body reader.
// ReadUpTo gives a caller the text, ParseObject and StringField take it apart without throwing on
// bad JSON, and ReasonOf and TokenSub build on them, turning failures into "". No state is kept,
// so there is no order of calls to respect.
std::string BodyExcerpt(std::string_view body) {
  body = base::TrimSpace(body);
  std::string out;
  bool space = false;
  size_t i = 0;
  while (i < body.size()) {
    base::Rune r = base::DecodeRune(body.substr(i));
    const bool blank = !r.valid || r.r < 0x20 || r.r == 0x7f || r.r == ' ';
    if (blank) {
      space = true;
      i += r.width;
      continue;
    }
    // A pending space is counted with the character after it. With 198 bytes out, a space and a
    // 2-byte character need 3, which makes 201, so the text is cut there. The "..." comes on top
    // of the limit, for at most 203 bytes.
    const size_t need = (space ? 1 : 0) + r.width;
    if (out.size() + need > kBodyExcerptBytes) {
      out += "...";
      return out;
    }
    if (space) out.push_back(' ');
    space = false;
    out.append(body.substr(i, r.width));
    i += r.width;
  }
  // A space still pending here is dropped, so blanks at the end leave no trace.
  return out;
}

std::string AccountNetworkID(std::string_view subject) {
  return "net_" + base::Sha256Hex(fmt::format("account:{}", subject)).substr(0, 12);
}

std::string TokenSub(std::string_view account_token) {
  const size_t a = account_token.find('.');
  if (a == std::string_view::npos) return "";
  const size_t b = account_token.find('.', a + 1);
  // A third "." is refused as well, so only a token of exactly three parts goes on.
  if (b == std::string_view::npos || account_token.find('.', b + 1) != std::string_view::npos)
    return "";
  std::string_view mid = account_token.substr(a + 1, b - a - 1);
  while (!mid.empty() && mid.back() == '=') mid.remove_suffix(1);
  auto raw = base::RawBase64URLDecode(mid);
  if (!raw) return "";
  auto obj = internal::ParseObject(*raw);
  if (!obj) return "";
  auto sub = obj->find("sub");
  if (sub == obj->end() || !sub->is_string()) return "";
  return sub->get<std::string>();
}

namespace internal {

base::Result<std::string> ReadUpTo(http::Body& body, int64_t limit) {
  std::string out;
  char buf[16 * 1024];
  while (static_cast<int64_t>(out.size()) < limit) {
    // Each read asks for no more than is left, so out never passes limit: a limit of 65536 takes
    // at least four reads of 16384.
    const size_t want =
        std::min<size_t>(sizeof buf, static_cast<size_t>(limit - static_cast<int64_t>(out.size())));
    auto n = body.Read(buf, want);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

base::Result<nlohmann::json> ParseObject(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Failf("the answer is not JSON");
  if (!j.is_object()) return base::Failf("the answer is not a JSON object");
  return j;
}

base::Result<std::string> StringField(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Failf("\"{}\" is not a string", key);
  return it->get<std::string>();
}

std::string ReasonOf(std::string_view body) {
  auto j = ParseObject(body);
  if (!j) return "";
  auto r = StringField(*j, "error");
  return r ? *r : "";
}

}  // namespace internal
}  // namespace accounts
