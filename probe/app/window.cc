// The window's QML and the password dialog's bridge.
#include "probe/app/window.h"

#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QQmlContext>

namespace probe {

namespace {

// Laid out top to bottom: the name, the promise, the registration box, the
// grants box, the record box, the note and the uninstall button; the
// password dialog lies over the window while it asks.
constexpr char kWindowQml[] = R"QML(
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ApplicationWindow {
  id: window
  objectName: "window"
  title: "Wendle Probe"
  color: "#ffffff"
  width: 560
  height: content.implicitHeight + 40
  minimumWidth: width
  maximumWidth: width
  minimumHeight: height
  maximumHeight: height
  visible: true
  readonly property color secondary: "#6e6e73"
  Component.onCompleted: probe.refresh()

  ColumnLayout {
    id: content
    x: 20
    y: 20
    width: window.width - 40
    spacing: 14

    Label {
      text: "Wendle Probe"
      font.bold: true
      font.pixelSize: 22
    }
    Label {
      Layout.fillWidth: true
      wrapMode: Text.Wrap
      color: window.secondary
      text: "The station reaches this Mac only through the probe, and the probe does only what you allow here."
    }

    GroupBox {
      title: "macOS"
      Layout.fillWidth: true
      ColumnLayout {
        width: parent.width
        spacing: 8
        Label {
          objectName: "registrationWords"
          Layout.fillWidth: true
          wrapMode: Text.Wrap
          text: probe.registrationWords
        }
        RowLayout {
          Button {
            objectName: "addButton"
            text: "Add to macOS"
            visible: probe.registration !== "enabled"
            onClicked: probe.addToMacOS()
          }
          Button {
            objectName: "loginItemsButton"
            text: "Open Login Items"
            onClicked: probe.openLoginItems()
          }
          Button {
            objectName: "checkAgainButton"
            text: "Check again"
            onClicked: probe.refresh()
          }
        }
      }
    }

    GroupBox {
      title: "What the station may do"
      Layout.fillWidth: true
      ColumnLayout {
        width: parent.width
        spacing: 8
        Repeater {
          model: ["see", "act"]
          RowLayout {
            required property string modelData
            Layout.fillWidth: true
            ColumnLayout {
              Layout.fillWidth: true
              spacing: 2
              Label {
                text: modelData === "see" ? "See" : "Act"
                font.bold: true
              }
              Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: window.secondary
                text: probe.what(modelData)
              }
            }
            Switch {
              id: grantSwitch
              objectName: modelData + "Switch"
              checked: probe.grants[modelData] === true
              enabled: probe.registration === "enabled"
              onToggled: {
                // The switch shows the helper's state, never the click: a
                // refused or cancelled change springs back.
                const want = checked
                checked = Qt.binding(function() { return probe.grants[modelData] === true })
                probe.setGrant(modelData, want)
              }
            }
          }
        }
        Label {
          Layout.fillWidth: true
          wrapMode: Text.Wrap
          font.pixelSize: 11
          color: window.secondary
          text: "Giving a grant asks for your password in macOS's own dialog. Taking one away needs nothing."
        }
      }
    }

    GroupBox {
      title: "Record — every use and every refusal, kept by the probe"
      Layout.fillWidth: true
      ScrollView {
        objectName: "recordView"
        width: parent.width
        implicitHeight: 150
        clip: true
        ScrollBar.vertical.policy: ScrollBar.AlwaysOn
        ColumnLayout {
          width: parent.width
          spacing: 3
          Label {
            objectName: "nothingYet"
            visible: probe.records.length === 0
            color: window.secondary
            text: "Nothing yet."
          }
          Repeater {
            model: probe.records
            TextEdit {
              required property string modelData
              objectName: "recordLine"
              text: modelData
              readOnly: true
              selectByMouse: true
              font.family: "monospace"
              font.pixelSize: 10
            }
          }
        }
      }
    }

    Label {
      objectName: "note"
      Layout.fillWidth: true
      visible: probe.note !== ""
      wrapMode: Text.Wrap
      color: "red"
      text: probe.note
    }

    RowLayout {
      Layout.fillWidth: true
      Item { Layout.fillWidth: true }
      Button {
        objectName: "uninstallButton"
        text: "Uninstall…"
        onClicked: probe.uninstall()
      }
    }
  }

  Dialog {
    id: passwordDialog
    objectName: "passwordDialog"
    title: "Wendle Probe"
    modal: true
    closePolicy: Popup.CloseOnEscape
    anchors.centerIn: parent
    width: 440
    standardButtons: Dialog.Ok | Dialog.Cancel
    onAccepted: {
      passwordBox.answer(true, nameField.text, passwordField.text)
      passwordField.text = ""
    }
    onRejected: {
      passwordBox.answer(false, "", "")
      passwordField.text = ""
    }
    onClosed: passwordBox.answer(false, "", "")
    ColumnLayout {
      width: parent.width
      spacing: 8
      Label {
        objectName: "passwordPrompt"
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: passwordBox.prompt
      }
      Label {
        Layout.fillWidth: true
        visible: passwordBox.again !== ""
        wrapMode: Text.Wrap
        color: "red"
        text: passwordBox.again
      }
      TextField {
        id: nameField
        objectName: "nameField"
        Layout.fillWidth: true
        placeholderText: "Name"
      }
      TextField {
        id: passwordField
        objectName: "passwordField"
        Layout.fillWidth: true
        placeholderText: "Password"
        echoMode: TextInput.Password
        onAccepted: passwordDialog.accept()
      }
    }
  }

  Connections {
    target: passwordBox
    function onAsked() {
      nameField.text = passwordBox.user
      passwordField.text = ""
      passwordDialog.open()
      passwordField.forceActiveFocus()
    }
  }
}
)QML";

// explicit_bzero is used because the compiler may drop a plain memset on memory that is not read
// again. The bytes are overwritten before clear, which only sets the length to zero and would
// leave nothing for size() to cover.
void wipe(std::string& s) {
  if (!s.empty()) ::explicit_bzero(s.data(), s.size());
  s.clear();
}

}  // namespace

// The login name of the user running the app, which the dialog puts in its name field each time it
// asks. An empty result is fine, since the person can type a name.
QString PasswordBox::user() const {
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  // The call can succeed without finding an entry, so found is checked as well. An entry too large
  // for buf is an error and also gives the empty name. pw_name points into buf, so it is copied
  // into the QString before returning.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found) {
    return QString::fromLocal8Bit(found->pw_name);
  }
  return QString();
}

// Blocks its caller but keeps the window alive by running a nested event loop. asked() makes the
// QML open the dialog, the dialog's handlers call answer(), and answered() ends the loop. Returns
// nullopt when the person cancels or the app quits while waiting.
std::optional<Credentials> PasswordBox::askPassword(std::string_view prompt,
                                                    std::string_view again) {
  // The texts are in place before asked() is emitted, so the dialog opens with this question and
  // not the last one. They are copied, so the caller's views need not outlive the call.
  prompt_ = QString::fromUtf8(prompt.data(), static_cast<qsizetype>(prompt.size()));
  again_ = QString::fromUtf8(again.data(), static_cast<qsizetype>(again.size()));
  // Lets answer() through for this one question. accepted_ starts false, so a wait that ends
  // without an answer counts as cancelled.
  asking_ = true;
  accepted_ = false;
  QEventLoop loop;
  // Both connections have the local loop as receiver, so they vanish with it and do not pile up
  // from one question to the next.
  QObject::connect(this, &PasswordBox::answered, &loop, &QEventLoop::quit);
  // If the application is about to quit, the wait ends too; accepted_ is still false then and the
  // result is nullopt.
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &loop,
                   &QEventLoop::quit);
  Q_EMIT asked();
  // A handler may answer while asked() is still being emitted. quit() has no effect on a loop that
  // is not yet running, so entering exec() after that would wait for a signal already gone.
  if (asking_) loop.exec();
  // Still true when the loop was ended by the quitting application. Cleared so that a late answer
  // from the dialog is ignored.
  asking_ = false;
  if (!accepted_) {
    wipe(password_);
    return std::nullopt;
  }
  Credentials typed(std::move(user_), std::move(password_));
  wipe(password_);
  return typed;
}

// Called from the dialog's handlers. The dialog reports its accept or reject and its closing too,
// so one question can bring two calls. The first one counts and clears asking_, and the later one
// returns at once; otherwise the closing, which reports a cancel, could overturn an accepted
// password.
void PasswordBox::answer(bool accepted, const QString& user, const QString& password) {
  if (!asking_) return;
  asking_ = false;
  accepted_ = accepted;
  // Name and password are stored only when accepted, so a cancelled dialog leaves nothing new in
  // the box.
  if (accepted) {
    user_ = user.toStdString();
    password_ = password.toStdString();
  }
  // Comes last because it ends the loop in askPassword, which then reads accepted_, user_ and
  // password_.
  Q_EMIT answered();
}

// Both names must be set before the QML is loaded: its bindings read them, and its completion
// handler calls probe.refresh() during the load. So the model has been refreshed by the time a
// loaded window's constructor returns. The engine does not own the two objects, and the caller
// must keep them alive longer than this window.
ProbeWindow::ProbeWindow(Model& model, PasswordBox& box) {
  engine_.rootContext()->setContextProperty("probe", &model);
  engine_.rootContext()->setContextProperty("passwordBox", &box);
  engine_.loadData(QByteArray(kWindowQml));
}

// Null when the QML failed to load, because there is then no root object, or when the root is not
// a window. The engine owns the window, so the pointer must not be deleted or used after this
// ProbeWindow is gone.
QQuickWindow* ProbeWindow::window() const {
  const auto roots = engine_.rootObjects();
  return roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.front());
}

}  // namespace probe
