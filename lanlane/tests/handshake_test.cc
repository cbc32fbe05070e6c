// The handshake over real TCP and TLS on loopback: both roles, and every
// way the door refuses a caller.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/encoding.h"
#include "lanlane/handshake.h"
#include "lanlane/tests/lane_fixture.h"
#include "netio/kernel.h"

namespace lanlane {
namespace {

using testing::Device;

// A door's server side on one accepted connection at a time.
class ServerEnd {
 public:
  // The map goes from device id to the public key the door holds for it, so a test can admit a
  // device under a wrong or malformed key. Port 0 takes any free port.
  ServerEnd(Device self, std::map<std::string, std::string> admitted,
            base::Duration timeout = kHandshakeTimeout)
      : self_(std::move(self)), admitted_(std::move(admitted)), timeout_(timeout) {
    listener_ = netio::Listen("tcp", "127.0.0.1:0").value();
    cert_ = ephemeralCert().value();
  }
  std::string addr() const { return listener_->LocalAddr().text; }

  // Serves the next connection; the future holds its outcome.
  std::future<base::Result<Proven>> serveOne() {
    // Runs on its own thread, because the server and the client must talk at the same time. The
    // thread uses this object's members, so the object has to outlive the future.
    return std::async(std::launch::async, [this]() -> base::Result<Proven> {
      auto c = listener_->Accept();
      if (!c) return base::Fail(c.error());
      auto tls = ServerTLS(*c, cert_, timeout_);
      if (!tls) {
        (void)(*c)->Close();
        return base::Fail(tls.error());
      }
      // No value means that the device is not admitted; a value is the key its proof is checked
      // against.
      auto admitted = [this](std::string_view id) -> std::optional<std::string> {
        auto it = admitted_.find(std::string(id));
        if (it == admitted_.end()) return std::nullopt;
        return it->second;
      };
      auto p = prove(**tls, self_.id, "", admitted, self_.secret(), false, timeout_);
      if (!p) (void)(*tls)->Close();  // as the door does
      // Stored on failure too, and without a lock, so conn() may be called only after the future
      // has delivered its result.
      conn_ = *tls;
      return p;
    });
  }
  std::shared_ptr<netio::TLSConn> conn() { return conn_; }

 private:
  Device self_;
  std::map<std::string, std::string> admitted_;
  base::Duration timeout_;
  std::shared_ptr<netio::Listener> listener_;
  std::shared_ptr<const netio::TLSCertificate> cert_;
  std::shared_ptr<netio::TLSConn> conn_;
};

class Handshake : public ::testing::Test {
 protected:
  Device a_ = Device::Make("dev-aaaaaaaaaaaa", "100.80.0.1");
  Device b_ = Device::Make("dev-bbbbbbbbbbbb", "100.80.0.2");

  // The device's id and secret are what the caller presents, while want_id and want_key are what
  // it expects of the door. Keeping them apart lets a test make either side disagree.
  base::Result<std::shared_ptr<netio::TLSConn>> dial(const ServerEnd& s, const Device& from,
                                                     std::string target, const std::string& want_id,
                                                     const std::string& want_key) {
    auto raw = netio::Dial(base::Context::Background(), "tcp", s.addr()).value();
    return ClientHandshake(raw, from.id, want_id, want_key, target, s.addr(), from.secret());
  }
};

// Checks what each end learns: the door gets the caller's id and target, and the client sees the
// lane's label as the negotiated protocol. Getting the future first also makes conn() ready for
// the writing thread.
TEST_F(Handshake, BothEndsProveAndTheConnectionCarriesBytesWithoutADeadline) {
  ServerEnd door(b_, {{a_.id, a_.keys.public_key}});
  auto served = door.serveOne();
  auto c = dial(door, a_, "frontdoor", b_.id, b_.keys.public_key);
  ASSERT_TRUE(c) << c.error().text();
  auto s = served.get();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->peer_id, a_.id);
  EXPECT_EQ(s->target, "frontdoor");
  EXPECT_EQ((*c)->NegotiatedProtocol(), kLabel);

  std::thread later([&] {
    // The pause lets the client start reading before there is anything to read, so it has to wait
    // on the proven connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)door.conn()->Write("after");
  });
  char buf[8];
  ASSERT_TRUE(netio::ReadFull(**c, buf, 5));
  later.join();
  EXPECT_EQ(std::string(buf, 5), "after");
}

TEST_F(Handshake, TheDoorRefusesWithTheRefusalTexts) {
  Device stranger = Device::Make("dev-cccccccccccc", "100.80.0.3");
  struct Case {
    std::string name;
    Device from;
    std::string target;
    std::map<std::string, std::string> admitted;
    std::string server_error;
  } cases[] = {
      {"not a member",
       stranger,
       "backend",
       {{a_.id, a_.keys.public_key}},
       "lan lane: refused: dev-cccccccccccc is not an admitted device"},
      // The door holds another key for the caller: the proofs disagree.
      {"wrong key",
       a_,
       "backend",
       {{a_.id, stranger.keys.public_key}},
       "lan lane: refused: dev-aaaaaaaaaaaa did not prove its key"},
      {"unknown target",
       a_,
       "ssh",
       {{a_.id, a_.keys.public_key}},
       "lan lane: refused: dev-aaaaaaaaaaaa asked for \"ssh\""},
      {"public key no key",
       a_,
       "backend",
       {{a_.id, "not-a-key"}},
       "lan lane: refused: dev-aaaaaaaaaaaa: "},
  };
  // Each case gets a door of its own, as the admitted map is fixed when the door is built.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerEnd door(b_, c.admitted);
    auto served = door.serveOne();
    auto got = dial(door, c.from, c.target, b_.id, b_.keys.public_key);
    EXPECT_FALSE(got);
    auto s = served.get();
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::Is(s.error(), ErrRefused));
    // Compares only the beginning of the text, because the malformed key's case ends in a detail
    // from the key parser. The client need only fail with the door's address in front; the door's
    // reason is not expected there.
    EXPECT_EQ(s.error().text().rfind(c.server_error, 0), 0u) << s.error().text();
    if (got) continue;
    EXPECT_EQ(got.error().text().rfind(door.addr() + ": ", 0), 0u) << got.error().text();
  }
}

// Here the client does the refusing: it expected dev-dddddddddddd and the door named itself
// dev-bbbbbbbbbbbb. The text is the door's own refusal wording, with the address in front.
TEST_F(Handshake, TheClientRefusesADoorThatIsAnotherDevice) {
  ServerEnd door(b_, {{a_.id, a_.keys.public_key}});
  auto served = door.serveOne();
  auto got = dial(door, a_, "backend", "dev-dddddddddddd", b_.keys.public_key);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            door.addr() + ": lan lane: refused: dev-bbbbbbbbbbbb is not an admitted device");
  // The door's outcome is not checked, but its thread must be done before the test ends.
  served.wait();
}

// The two lists fail at different steps. A client offering no protocol completes TLS and is
// refused by the lane afterwards; one offering only "h2" shares no protocol with the door, so TLS
// itself fails.
TEST_F(Handshake, ATLSClientWithoutTheLabelIsNotALaneConnection) {
  ServerEnd door(b_, {{a_.id, a_.keys.public_key}});
  for (std::vector<std::string> alpn :
       {std::vector<std::string>{}, std::vector<std::string>{"h2"}}) {
    auto served = door.serveOne();
    auto raw = netio::Dial(base::Context::Background(), "tcp", door.addr()).value();
    netio::TLSClientConfig cfg;
    // Accepts any certificate, so that a failure can come only from the label.
    cfg.verify = [](const netio::CertChain&) { return base::Ok(); };
    cfg.alpn = alpn;
    auto tls = netio::TLSClient(base::Context::Background(), raw, cfg);
    auto s = served.get();
    ASSERT_FALSE(s);
    if (alpn.empty()) {
      ASSERT_TRUE(tls) << tls.error().text();
      EXPECT_EQ(s.error().text(), "lan lane: refused: not a lane connection");
      // Nothing was sent to it: the door closed without a frame.
      char b;
      auto n = (*tls)->Read(&b, 1);
      EXPECT_TRUE(!n || *n == 0);
    } else {
      EXPECT_EQ(s.error().text().rfind("tls: ", 0), 0u) << s.error().text();
    }
  }
}

// The id is the first frame sent, so its 65 bytes break the limit of 64 before the door looks the
// device up; the error is about the frame, not about admission.
TEST_F(Handshake, ALongDeviceIdIsCutAtTheFrameLimit) {
  ServerEnd door(b_, {{a_.id, a_.keys.public_key}});
  auto served = door.serveOne();
  Device long_id = a_;
  long_id.id = std::string(65, 'x');
  auto got = dial(door, long_id, "backend", b_.id, b_.keys.public_key);
  EXPECT_FALSE(got);
  auto s = served.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "lan lane: frame of 65 bytes, limit 64");
}

// The caller offers the right label and sends its id and target, then stops, so the door is left
// waiting for the next frame. Its 300 ms limit must end that wait with a timeout and not with a
// refusal.
TEST_F(Handshake, ACallerThatGoesSilentIsCutByTheDeadline) {
  ServerEnd door(b_, {{a_.id, a_.keys.public_key}}, base::milliseconds(300));
  auto served = door.serveOne();
  auto raw = netio::Dial(base::Context::Background(), "tcp", door.addr()).value();
  netio::TLSClientConfig cfg;
  cfg.verify = [](const netio::CertChain&) { return base::Ok(); };
  cfg.min_version = netio::TLSVersion::kTLS13;
  cfg.alpn = {std::string(kLabel)};
  auto tls = netio::TLSClient(base::Context::Background(), raw, cfg).value();
  ASSERT_TRUE(writeFrame(*tls, a_.id));
  ASSERT_TRUE(writeFrame(*tls, "backend"));
  const auto began = std::chrono::steady_clock::now();
  auto s = served.get();
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), netio::ErrTimeout)) << s.error().text();
  // Far above the 300 ms limit to allow for a slow machine, yet low enough to show that the wait
  // was cut.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
}

}  // namespace
}  // namespace lanlane
