// wendle-probe: the app's one executable, a window, a command line and the
// carrier.
//
// With arguments (once every "-psn_..." serial number the desktop may add is
// dropped) the command line performs one verb and ends the process. Without
// any, the window opens; first, a helper that is not registered with the
// launcher at all is registered (and, when the person must approve it, the
// approval settings open). A helper awaiting approval or missing from this
// copy of the app is left alone: the window tells its state.
//
// Settings: see settings.h (the environment).
#include <memory>
#include <string>
#include <vector>

#include <QGuiApplication>

#include "probe/app/cli.h"
#include "probe/app/client.h"
#include "probe/app/settings.h"
#include "probe/app/terminal.h"
#include "probe/app/trash.h"
#include "probe/app/window.h"
#include "probe/app/window_model.h"

namespace {

using namespace probe;

Client makeClient(const AppSettings& s, Person* person) {
  Client::Settings c{s.askTimeout, s.performTimeout, s.bundle, s.executable, s.teamKey};
  auto registration = s.registration;
  return Client(
      c,
      [registration] {
        return std::make_unique<RegistrationDirectory>(std::string(Probe::kDaemonPlist),
                                                       registration);
      },
      Client::socketTransport(s.socket, s.teamKey), person);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!a.starts_with("-psn_")) arguments.push_back(std::move(a));
  }
  const AppSettings settings = AppSettings::fromEnvironment();

  if (!arguments.empty()) {
    TerminalPerson person;
    const Client client = makeClient(settings, &person);
    CLI(client).run(std::move(arguments));
  }

  {
    const Client client = makeClient(settings, nullptr);
    if (client.registration() == "not_registered") (void)client.registerHelper(true);
  }

  QGuiApplication app(argc, argv);
  app.setApplicationName(QString::fromUtf8(Probe::kName.data(), Probe::kName.size()));
  PasswordBox box;
  const Client client = makeClient(settings, &box);
  FreedesktopTrash trash;
  Model model(client, {&trash, [] { QCoreApplication::quit(); }});
  ProbeWindow window(model, box);
  if (!window.window()) return 1;
  return app.exec();
}
