// Error records, wrapping, joining and identity.
#include "base/error.h"

namespace base {

namespace {
// text() and causes() return references, so a handle without a record needs objects that outlive
// the call to refer to.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error::Error(std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep_ = std::move(rep);
}

Error Error::Make(std::string text, std::vector<Error> causes) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  // Entries without a record are dropped here. Wrapping "no error" therefore still yields a real
  // error: its text ends in "<nil>" and its cause list is empty.
  for (Error& c : causes) {
    if (c) rep->causes.push_back(std::move(c));
  }
  Error e;
  e.rep_ = std::move(rep);
  return e;
}

const std::string& Error::text() const { return rep_ ? rep_->text : kEmpty; }

const std::vector<Error>& Error::causes() const { return rep_ ? rep_->causes : kNoCauses; }

Error Wrap(const Error& cause, std::string_view prefix) {
  return Error::Make(fmt::format("{}: {}", prefix, cause), {cause});
}

Error WrapAll(std::vector<Error> causes, std::string text) {
  return Error::Make(std::move(text), std::move(causes));
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (Error& e : errs) {
    if (e) kept.push_back(std::move(e));
  }
  if (kept.empty()) return Error();
  // Handing back the same handle keeps its record, so SameAs still matches it; a new record would
  // lose that identity.
  if (kept.size() == 1) return kept.front();
  std::string text;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) text += '\n';
    text += kept[i].text();
  }
  return Error::Make(std::move(text), std::move(kept));
}

bool Is(const Error& err, const Error& target) {
  if (!err || !target) return false;
  // Records are compared, not texts: two errors made separately from the same text do not match.
  if (err.SameAs(target)) return true;
  for (const Error& c : err.causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

}  // namespace base
