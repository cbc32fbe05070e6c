// The window's model: refresh from the helper and the person's actions.
#include "probe/app/window_model.h"

namespace probe {

namespace {

// The pointer leads into j, so j must outlive it. A j that is no object and a key that is missing
// both give null, which lets callers test once.
const Json* member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::string text(const Json& j, const char* key) {
  const Json* v = member(j, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool isTrue(const Json& j, const char* key) {
  const Json* v = member(j, key);
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace

Model::Model(const Client& client, Hooks hooks, QObject* parent)
    : QObject(parent), client_(client), hooks_(std::move(hooks)) {}

QString Model::registrationWords() const {
  std::string words;
  if (registration_ == "enabled") {
    words =
        "macOS lets the probe run. You can turn it off any time in System Settings › General › "
        "Login Items & Extensions.";
  } else if (registration_ == "requires_approval") {
    words = "Waiting for you: allow “" + std::string(Probe::kName) +
            "” in System Settings › General › Login Items & Extensions.";
  } else if (registration_ == "not_registered") {
    words = "Not added to macOS yet.";
  } else if (registration_ == "not_found") {
    words = "macOS cannot find the probe's daemon in this copy of the app.";
  } else {
    words = "macOS did not say.";
  }
  return QString::fromStdString(words);
}

QVariantMap Model::grants() const {
  QVariantMap m;
  for (const auto& [k, v] : grants_) m.insert(QString::fromStdString(k), v);
  return m;
}

QStringList Model::records() const {
  QStringList lines;
  for (const auto& r : records_) lines << QString::fromStdString(line(r));
  return lines;
}

// A record with at "T", ok true, action "signal", arg "12", by "ann" and said "sent" becomes "T ✓
// signal 12 · ann · sent". A missing arg leaves no extra space, because the space is added only
// between two words.
std::string Model::line(const Json& record) {
  std::string out = text(record, "at") + " ";
  out += isTrue(record, "ok") ? "✓" : "✗";
  out += " ";
  std::string what;
  for (const char* key : {"action", "arg"}) {
    const Json* v = member(record, key);
    if (!v || !v->is_string()) continue;
    if (!what.empty()) what += " ";
    what += v->get<std::string>();
  }
  out += what;
  out += " · " + text(record, "by");
  const Json* said = member(record, "said");
  // The presence of "said" decides, not its type: a "said" that is no string shows as empty text,
  // and "refused" is not consulted.
  out += " · " + (said ? text(record, "said") : text(record, "refused"));
  return out;
}

QString Model::what(const QString& grant) const {
  auto g = Grant::fromRaw(grant.toStdString());
  return g ? QString::fromUtf8(g->what().data(), static_cast<qsizetype>(g->what().size()))
           : QString();
}

void Model::refresh() {
  registration_ = client_.registration();
  // Without an enabled registration the daemon is not asked at all. Old grants and records are
  // dropped so the window does not show stale ones; the note stays.
  if (registration_ != "enabled") {
    grants_.clear();
    records_.clear();
    Q_EMIT changed();
    return;
  }
  const Json status = client_.daemonStatus();
  grants_.clear();
  if (const Json* g = member(status, "grants"); g && g->is_object()) {
    // All or nothing: one value that is no boolean leaves the whole map empty. The check also has
    // to come first because get<bool> throws on another type.
    bool all = true;
    for (const auto& [k, v] : g->items()) all = all && v.is_boolean();
    if (all) {
      for (const auto& [k, v] : g->items()) grants_[k] = v.get<bool>();
    }
  }
  records_.clear();
  const Json record = client_.record(kRecordLines);
  if (const Json* lines = member(record, "lines"); lines && lines->is_array()) {
    bool all = true;
    for (const auto& l : *lines) all = all && l.is_object();
    // The reversed copy puts the last line of the answer first, which is the newest-first order
    // records_ promises.
    if (all) records_.assign(lines->rbegin(), lines->rend());
  }
  // Only a failed status replaces the note. After a good one, the note an action set just before
  // its refresh survives and reaches the window.
  if (!isTrue(status, "ok")) note_ = text(status, "refused");
  Q_EMIT changed();
}

void Model::addToMacOS() {
  (void)client_.registerHelper(true);
  // The registration call's own answer is dropped; reading the state again is what shows the
  // outcome.
  refresh();
}

void Model::openLoginItems() { client_.openSettings(); }

void Model::setGrant(const QString& grant, bool on) {
  auto g = Grant::fromRaw(grant.toStdString());
  // An unknown grant name changes nothing: no request, no new note, no redraw.
  if (!g) return;
  const Json answer = client_.setGrant(*g, on, true, Probe::kName);
  note_ = isTrue(answer, "ok") ? std::string() : text(answer, "refused");
  refresh();
}

void Model::uninstall() {
  const Json answer = client_.uninstall();
  note_ = text(answer, "said");
  // Runs before the success check so that a failed uninstall also redraws the window with its
  // note.
  refresh();
  if (!isTrue(answer, "ok")) return;
  if (hooks_.recycler) (void)hooks_.recycler->recycle(client_.settings().bundle);
  if (hooks_.terminate) hooks_.terminate();
}

}  // namespace probe
