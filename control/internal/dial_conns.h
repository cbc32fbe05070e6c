// The registry of live dial streams of one control server, so that
// draining the server or taking the overlay down can cut them. Private to
// control/.
//
// Lock: mu_ guards live_, running_ and closing_ only; connections are
// closed and waited for outside it.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "control/internal/api.h"
#include "netio/conn.h"

namespace control::internal {

class DialConns {
 public:
  // Enters a stream and counts its handler as running; false (nothing
  // entered) once the server is closing.
  bool add(const std::shared_ptr<netio::Conn>& client, const std::shared_ptr<netio::Conn>& device);
  // Drops the stream; its handler has finished.
  void remove(const std::shared_ptr<netio::Conn>& client);
  // Closes both connections of every stream, then waits until no handler
  // runs. final: the server is closing, so later add calls are refused.
  void closeAll(bool final);

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  std::map<netio::Conn*, std::pair<std::shared_ptr<netio::Conn>, std::shared_ptr<netio::Conn>>>
      live_;
  int running_ = 0;
  bool closing_ = false;
};

// POST /dial.
void RegisterDial(Routes& routes, const std::shared_ptr<const Api>& api,
                  const std::shared_ptr<DialConns>& dials);

}  // namespace control::internal
