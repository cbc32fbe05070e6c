// The window on Qt's offscreen platform over the real client, with the
// helper's own service answering in the test's process (its store in a
// temporary root) and the launcher's registration directory in the same
// root: the words, switches and record for each registration state, each
// pictured as a PNG under screenshots/, and the person's password dialog.
#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "probe/app/client.h"
#include "probe/app/registration.h"
#include "probe/app/trash.h"
#include "probe/app/window.h"
#include "probe/app/window_model.h"
#include "probe/helper/authorization.h"
#include "probe/helper/listener.h"
#include "probe/helper/service.h"
#include "probe/helper/store.h"
#include "probe/helper/tests/temp_root.h"

// fontconfig keeps a cache for the process that LeakSanitizer reports at
// exit; it is the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace probe {
namespace {

using helper::writeFile;

// answerDialog types this value and OneAdmin compares against it, so a confirmed dialog passes the
// broker's check.
constexpr char kPassword[] = "the-admins-password";

// The broker's password check: root with kPassword.
class OneAdmin : public helper::Authenticator {
 public:
  // Both parts must match. The dialog opens with the name of the account running the test, so
  // answerDialog writes "root" over it before accepting.
  bool authenticate(const std::string& user, const std::string& password) override {
    return user == "root" && password == kPassword;
  }
};

// Made at the first call and shared by all tests, since Qt allows one application object per
// process. argc and argv are static because Qt keeps referring to them for as long as the
// application lives.
QGuiApplication& application() {
  static int argc = 1;
  static char name[] = "window_test";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The platform variable must be set before the application is constructed, which reads it, and
    // the graphics API before the first window exists. Software rendering lets grabWindow work
    // without a GPU.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    return new QGuiApplication(argc, argv);
  }();
  return *app;
}

class WindowTest : public ::testing::Test {
 public:
  // Lays out an app folder with its daemon plist and executable. registrations_ is only named
  // here, with nothing written to it, so a test starts as "not_registered" until it calls
  // registerHelper.
  void SetUp() override {
    application();
    bundle_ = tmp_.path() / "Wendle Probe";
    plist_ = bundle_ / "Library" / "LaunchDaemons" / std::string(Probe::kDaemonPlist);
    writeFile(plist_, "<plist/>\n");
    writeFile(bundle_ / "wendle-probe", "the app\n");
    registrations_ = tmp_.path() / "launch-daemons";
  }

  // The helper's side, made once the test has chosen its broker's lifetime.
  void startHelper(base::Duration formLifetime = std::chrono::seconds(60)) {
    // The objects are built in the order they depend on each other: the settings point at the
    // store and broker, the listener and service take the settings, and the client's callbacks
    // reach the listener and service.
    store_ = std::make_unique<helper::Store>(tmp_.path() / "root", [](std::string_view) {});
    store_->ensureDirs();
    // No test moves clock_ forward, so a form never ages however long the dialog takes. The
    // default 60 seconds therefore never run out, while a lifetime of zero makes a form stale at
    // once.
    broker_ = std::make_unique<helper::Broker>(
        std::make_unique<OneAdmin>(), helper::BrokerSettings{"root", formLifetime}, clock_);
    // The listener and the service get the same settings. The lambdas capture the fixture and read
    // broker_ when called, and the fixed time string keeps what is stamped through it the same on
    // each run.
    settings_ = helper::ServiceSettings{
        store_.get(), helper::ActionSettings{tmp_.path() / "root", {}, 1}, [] { return true; },
        [this](std::string_view a) { return broker_->personAuthorized(a); },
        [] { return std::string("2026-03-01T09:00:00+01:00"); }};
    listener_ =
        std::make_shared<helper::Listener>(settings_, broker_.get(), signing::Requirement{});
    service_ = std::make_unique<helper::Service>(settings_, helper::callerFacts(1, 0));
    // The first callback makes a new RegistrationDirectory when asked; the state lives in files,
    // so a new object sees what registerHelper and approve wrote. The second hands a request
    // straight to the listener in this process and ignores the timeout, so there is no socket to
    // wait for.
    client_ = std::make_unique<Client>(
        Client::Settings{std::chrono::seconds(5), std::chrono::seconds(5), bundle_,
                         bundle_ / "wendle-probe", tmp_.path() / "no.key"},
        [this] {
          return std::make_unique<RegistrationDirectory>(
              std::string(Probe::kDaemonPlist),
              RegistrationDirectory::Settings{plist_.parent_path(), registrations_, {}});
        },
        [this](const wire::Request& r, base::Duration) -> base::Result<std::string> {
          return listener_->answer(*service_, r);
        },
        &box_);
    // The home trash lies in the same temporary root as the app folder, so an uninstall can rename
    // the folder there and the person's real trash is not touched.
    trash_ = std::make_unique<FreedesktopTrash>(
        FreedesktopTrash::Settings{tmp_.path() / "home-trash", nullptr});
    // The second hook only counts its calls in ended_, so a test can tell whether an uninstall got
    // as far as ending the app.
    model_ = std::make_unique<Model>(*client_, Model::Hooks{trash_.get(), [this] { ++ended_; }});
  }

  // The registration alone stands for "requires_approval"; approve must be called as well to reach
  // "enabled".
  void registerHelper() {
    writeFile(registrations_ / std::string(Probe::kDaemonPlist), "<plist/>\n");
  }
  // The marker is an empty file, so its presence under "approved" is what carries the approval.
  void approve() { writeFile(registrations_ / "approved" / std::string(Probe::kDaemonPlist), ""); }

  // The window, shown and refreshed.
  QQuickWindow* show() {
    // Loading the QML already calls refresh on the model, so the registration files, grants and
    // records a test wants to see must be in place before this call.
    window_ = std::make_unique<ProbeWindow>(*model_, box_);
    QQuickWindow* w = window_->window();
    EXPECT_NE(w, nullptr);
    // The expectation above does not stop the test, so a null window is passed back and the
    // callers assert on it.
    if (w) {
      EXPECT_TRUE(QTest::qWaitForWindowExposed(w));
    }
    return w;
  }

  // Items made by a Repeater have no QObject parent: the visual tree is
  // walked as well.
  static void itemsNamed(QQuickItem* at, const QString& name, QList<QObject*>& found) {
    // Walks the tree depth first and goes on below a match, so items that share a name, such as
    // the record lines, are all collected.
    if (!at) return;
    if (at->objectName() == name) found << at;
    for (auto* c : at->childItems()) itemsNamed(c, name, found);
  }
  static QList<QObject*> all(QQuickWindow* w, const char* name) {
    QList<QObject*> found;
    itemsNamed(w->contentItem(), name, found);
    // A popup such as the password dialog is a QObject but not an item, so the visual walk misses
    // it and this search finds it. An object found both ways is listed once.
    for (auto* o : w->findChildren<QObject*>(name)) {
      if (!found.contains(o)) found << o;
    }
    return found;
  }
  // Any count but one fails the test, yet the first match is still returned, or null when there is
  // none.
  QObject* item(QQuickWindow* w, const char* name) {
    auto found = all(w, name);
    EXPECT_EQ(found.size(), 1) << name;
    return found.isEmpty() ? nullptr : found.front();
  }

  // Writes the window's picture under screenshots/ and reads it back.
  void picture(QQuickWindow* w, const std::string& name) {
    // A failed ASSERT here leaves only this helper, and the calling test runs on with the failure
    // recorded.
    QImage shot = w->grabWindow();
    ASSERT_FALSE(shot.isNull());
    std::filesystem::path dir = SCREENSHOT_DIR;
    std::filesystem::create_directories(dir);
    const auto png = dir / (name + ".png");
    ASSERT_TRUE(shot.save(QString::fromStdString(png.string()), "PNG"));
    QImage back(QString::fromStdString(png.string()));
    EXPECT_EQ(back.size(), shot.size());
    // The QML fixes the width at 560. The grab is measured in device pixels, so this also expects
    // a pixel ratio of 1.
    EXPECT_EQ(shot.width(), 560);
  }

  void click(QQuickWindow* w, QObject* control) {
    auto* it = qobject_cast<QQuickItem*>(control);
    ASSERT_NE(it, nullptr);
    // mouseClick takes window coordinates, so the centre is mapped out of the item's own. A 100 by
    // 40 button at (20, 60) is clicked at (70, 80).
    const QPointF centre = it->mapToScene(QPointF(it->width() / 2, it->height() / 2));
    // The handlers run inside this call. When one asks for the password, the call returns only
    // after the dialog has been answered.
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
  }

  // Answers the password dialog once it is open: pictured, then filled in
  // and confirmed, or cancelled.
  void answerDialog(QQuickWindow* w, bool confirm, const std::string& shot) {
    // Must be called before the click that opens the dialog, because that click blocks in
    // askPassword. The timer fires inside askPassword's nested event loop and looks again every 10
    // ms.
    auto* timer = new QTimer(w);
    timer->setInterval(10);
    // Locals are captured by copy since the timer fires after this function has returned. With the
    // window as context, the connection ends when the window is destroyed.
    QObject::connect(timer, &QTimer::timeout, w, [=, this] {
      auto found = all(w, "passwordDialog");
      QObject* dialog = found.isEmpty() ? nullptr : found.front();
      // "opened" turns true only when the opening transition is over, so the picture shows the
      // finished dialog.
      if (!box_.asking() || !dialog || !dialog->property("opened").toBool()) return;
      // Stopped before the work below, so one call to answerDialog gives one answer.
      timer->stop();
      asked_.push_back(box_.prompt().toStdString());
      picture(w, shot);
      if (confirm) {
        // Both fields must be filled before accept, whose QML handler passes their text on to the
        // box.
        all(w, "nameField").front()->setProperty("text", "root");
        all(w, "passwordField").front()->setProperty("text", kPassword);
        QMetaObject::invokeMethod(dialog, "accept");
      } else {
        QMetaObject::invokeMethod(dialog, "reject");
      }
      // The timer cannot be deleted directly inside its own timeout signal, so that is left to the
      // event loop.
      timer->deleteLater();
    });
    timer->start();
  }

  // Members are destroyed in reverse order: the window goes before the model it shows, the model
  // before the client, and the client before the box, store and temporary root. Keep this order
  // when adding a member.
  helper::TempRoot tmp_;
  std::filesystem::path bundle_, plist_, registrations_;
  base::ManualClock clock_;
  std::unique_ptr<helper::Store> store_;
  std::unique_ptr<helper::Broker> broker_;
  helper::ServiceSettings settings_;
  std::shared_ptr<helper::Listener> listener_;
  std::unique_ptr<helper::Service> service_;
  PasswordBox box_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<FreedesktopTrash> trash_;
  std::unique_ptr<Model> model_;
  std::unique_ptr<ProbeWindow> window_;
  // The prompt of each dialog answerDialog has answered, in order. It stays empty when the person
  // was not asked.
  std::vector<std::string> asked_;
  int ended_ = 0;
};

// Record line n of 25: odd lines done with an argument, even ones refused
// without.
Json recordLine(int n) {
  // n becomes the minute, two digits wide, so a higher n is a later line: 3 gives 08:03 and 25
  // gives 08:25. n must stay below 60.
  const std::string at = fmt::format("2026-03-01T08:{:02}:00+01:00", n);
  if (n % 2 == 1) {
    return {{"at", at},          {"ok", true},  {"action", "signal"},
            {"arg", "123:TERM"}, {"by", "ops"}, {"said", fmt::format("sent TERM #{}", n)}};
  }
  return {{"at", at},
          {"ok", false},
          {"action", "purge"},
          {"by", "fleet"},
          {"refused", fmt::format("refused #{}", n)}};
}

// The text expected for recordLine(n), spelled out here rather than taken from the model. For 24
// it is the 08:24 time, then "✗ purge · fleet · refused #24".
std::string lineText(int n) {
  const std::string at = fmt::format("2026-03-01T08:{:02}:00+01:00", n);
  if (n % 2 == 1) return at + " ✓ signal 123:TERM · ops · " + fmt::format("sent TERM #{}", n);
  return at + " ✗ purge · fleet · " + fmt::format("refused #{}", n);
}

TEST_F(WindowTest, EachRegistrationStateIsShownAndPictured) {
  // The name is also the state string the model must report and part of the picture's file name.
  struct Case {
    std::string name;
    std::function<void(WindowTest&)> arrange;
    std::string words;
    bool enabled;
  } cases[] = {
      {"not_registered", [](WindowTest&) {}, "Not added to macOS yet.", false},
      {"requires_approval", [](WindowTest& t) { t.registerHelper(); },
       "Waiting for you: allow “Wendle Probe” in System Settings › General › Login Items & "
       "Extensions.",
       false},
      {"not_found", [](WindowTest& t) { std::filesystem::remove(t.plist_); },
       "macOS cannot find the probe's daemon in this copy of the app.", false},
      {"enabled",
       [](WindowTest& t) {
         t.registerHelper();
         t.approve();
       },
       "macOS lets the probe run. You can turn it off any time in System Settings › General › "
       "Login Items & Extensions.",
       true},
  };
  startHelper();
  // Five more than the window shows, so the cut at 20 is tested too.
  for (int n = 1; n <= 25; ++n) store_->append(recordLine(n));
  ASSERT_TRUE(store_->writeGrants(Json{{"see", true}, {"act", false}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case: registrations from one would carry into the next, and "not_found"
    // deletes the plist.
    std::filesystem::remove_all(registrations_);
    writeFile(plist_, "<plist/>\n");
    c.arrange(*this);
    QQuickWindow* w = show();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(model_->registration().toStdString(), c.name);
    EXPECT_EQ(item(w, "registrationWords")->property("text").toString().toStdString(), c.words);
    EXPECT_EQ(item(w, "addButton")->property("visible").toBool(), !c.enabled);
    auto* see = item(w, "seeSwitch");
    auto* act = item(w, "actSwitch");
    EXPECT_EQ(see->property("enabled").toBool(), c.enabled);
    EXPECT_EQ(act->property("enabled").toBool(), c.enabled);
    // The store holds the "see" grant in all four cases, but the switch shows it only when the
    // helper is enabled.
    EXPECT_EQ(see->property("checked").toBool(), c.enabled);  // "see" is given
    EXPECT_FALSE(act->property("checked").toBool());
    EXPECT_EQ(item(w, "nothingYet")->property("visible").toBool(), !c.enabled);
    EXPECT_FALSE(item(w, "note")->property("visible").toBool());

    const QStringList lines = model_->records();
    if (c.enabled) {
      // The 20 newest, newest first.
      ASSERT_EQ(lines.size(), 20);
      // Index 0 is record 25 and index 19 is record 6; records 1 to 5 fall off the end.
      for (int i = 0; i < 20; ++i) EXPECT_EQ(lines[i].toStdString(), lineText(25 - i)) << i;
      QStringList shown;
      for (auto* l : all(w, "recordLine")) {
        if (l->property("visible").toBool()) shown << l->property("text").toString();
      }
      // Only the set of lines is compared here, so both sides are sorted; their order was checked
      // on the model above.
      shown.sort();
      QStringList expected = lines;
      expected.sort();
      EXPECT_EQ(shown, expected);
    } else {
      EXPECT_TRUE(lines.isEmpty());
    }
    picture(w, "window-" + c.name);
    // Destroyed now because show builds the new window before it releases the old one, and two
    // would then share the model.
    window_.reset();
  }
}

TEST_F(WindowTest, ARecordLineTellsItsParts) {
  EXPECT_EQ(Model::line(recordLine(25)), lineText(25));
  EXPECT_EQ(Model::line(recordLine(24)), lineText(24));
  // Missing or foreign keys leave their places empty.
  EXPECT_EQ(Model::line(Json{{"ok", "yes"}, {"action", 3}, {"arg", "x"}}), " ✗ x ·  · ");
  // Without a true "ok" the line counts as refused. The empty time, " ✗ ", and then the two " · "
  // separators with nothing around them make up the expected text.
  EXPECT_EQ(Model::line(Json::object()), " ✗  ·  · ");
}

TEST_F(WindowTest, TurningActOnWithTheDialogCancelledLeavesItOff) {
  startHelper();
  registerHelper();
  approve();
  QQuickWindow* w = show();
  ASSERT_NE(w, nullptr);
  // Taken before the click, so the later comparison shows that a cancelled dialog adds no record.
  const size_t before = store_->lastRecords(500).size();
  answerDialog(w, false, "window-password-dialog");
  click(w, item(w, "actSwitch"));
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0],
            "Wendle Probe wants to let the station act on this Mac: purge the file cache, restart "
            "a stuck fseventsd or Spotlight indexer, erase logs past their keep time, end a "
            "process that would not break the Mac.");
  // The click itself flips the switch on; the binding to the model's grants brings it back.
  EXPECT_FALSE(item(w, "actSwitch")->property("checked").toBool());
  EXPECT_EQ(model_->note().toStdString(), "the person did not give the act grant");
  EXPECT_TRUE(item(w, "note")->property("visible").toBool());
  EXPECT_EQ(store_->lastRecords(500).size(), before);  // nothing reached the helper
  picture(w, "window-act-refused");

  // With the password the switch turns on, and the note clears.
  answerDialog(w, true, "window-password-dialog-filled");
  click(w, item(w, "actSwitch"));
  EXPECT_TRUE(item(w, "actSwitch")->property("checked").toBool());
  EXPECT_EQ(model_->note().toStdString(), "");
  EXPECT_EQ(store_->lastRecords(1).back()["by"], "the person (admin password)");
  // Taking it away asks nothing.
  click(w, item(w, "actSwitch"));
  // Still the two dialogs from above. No answer is armed for this click, so a dialog would leave
  // it waiting.
  EXPECT_EQ(asked_.size(), 2u);
  EXPECT_FALSE(item(w, "actSwitch")->property("checked").toBool());
}

TEST_F(WindowTest, UninstallWithTheHelperNotEnabledTrashesTheAppAndEnds) {
  startHelper();
  registerHelper();  // awaiting approval
  QQuickWindow* w = show();
  ASSERT_NE(w, nullptr);
  // The daemon was never approved, so no erase is asked of the helper and no password is needed.
  click(w, item(w, "uninstallButton"));
  EXPECT_TRUE(asked_.empty());
  EXPECT_EQ(model_->note().toStdString(), "macOS no longer runs the daemon");
  EXPECT_EQ(model_->registration().toStdString(), "not_registered");
  EXPECT_FALSE(std::filesystem::exists(bundle_));
  // The trash was empty, so the folder keeps its plain name without a number after it.
  EXPECT_TRUE(std::filesystem::exists(tmp_.path() / "home-trash" / "files" / "Wendle Probe"));
  EXPECT_EQ(ended_, 1);
}

TEST_F(WindowTest, AnUninstallThatCouldNotEraseKeepsTheApp) {
  // The broker's forms are already stale when the helper checks them, so
  // the erase is refused after the person gave the password.
  startHelper(base::Duration::zero());
  registerHelper();
  approve();
  ASSERT_TRUE(store_->writeGrants(Json{{"act", true}}));
  QQuickWindow* w = show();
  ASSERT_NE(w, nullptr);
  answerDialog(w, true, "window-uninstall-dialog");
  click(w, item(w, "uninstallButton"));
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0], "Wendle Probe wants to erase its grants and its record, and stop.");
  // Two results joined: the erase was refused, but the registration was still taken away. The
  // failed erase is what keeps the app in place.
  EXPECT_EQ(
      model_->note().toStdString(),
      "erasing the record needs the person's admin password; macOS no longer runs the daemon");
  EXPECT_TRUE(std::filesystem::exists(bundle_ / "wendle-probe"));
  EXPECT_EQ(ended_, 0);
  picture(w, "window-uninstall-failed");

  // Cancelled: nothing is said and nothing moves.
  registerHelper();
  approve();
  // The first uninstall removed the registration, so it was put back by hand above. The model does
  // not see changed files until it is refreshed.
  model_->refresh();
  answerDialog(w, false, "window-uninstall-cancelled");
  click(w, item(w, "uninstallButton"));
  EXPECT_EQ(model_->note().toStdString(), "");
  EXPECT_TRUE(std::filesystem::exists(bundle_ / "wendle-probe"));
  // Cancelling stops the uninstall before the registration is touched, unlike the refused erase
  // above.
  EXPECT_EQ(model_->registration().toStdString(), "enabled");
  EXPECT_EQ(ended_, 0);
}

}  // namespace
}  // namespace probe
