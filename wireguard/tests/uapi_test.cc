// The text configuration: the exact blocks the engine writes (device,
// peer add, peer remove, endpoint update, port move) applied and read back,
// the engine's reading of the get text, the standard keys beyond those, and
// the errno of every kind of bad line. No sockets: a fake bind.
#include <cerrno>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "wireguard/device.h"
#include "wireguard/key.h"
#include "wireguard/tests/engine_parse.h"
#include "wireguard/tests/fake_bind.h"
#include "wireguard/tests/memory_tun.h"

namespace wireguard {
namespace {

std::string NewKeyHex() { return HexKey(crypto::GeneratePrivateKey()); }
std::string PubHex(const std::string& priv) {
  return HexKey(crypto::PublicKey(*ParseHexKey(priv)));
}

class Uapi : public ::testing::Test {
 protected:
  void SetUp() override {
    bind_ = std::make_shared<testing::FakeBind>();
    Logger log;
    log.error = [this](std::string_view m) { errors_.emplace_back(m); };
    dev_ = Device::Create(std::make_shared<testing::MemoryTun>(), bind_, log);
  }
  void TearDown() override { dev_->Close(); }

  std::string Get() {
    auto text = dev_->IpcGet();
    EXPECT_TRUE(text) << text.error().text();
    return text ? *text : "";
  }
  // The lines of the block of one peer, "" when it is absent.
  std::string Block(const std::string& pub_hex) {
    std::string text = Get();
    size_t at = text.find("public_key=" + pub_hex + "\n");
    if (at == std::string::npos) return "";
    size_t end = text.find("public_key=", at + 1);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }

  std::shared_ptr<testing::FakeBind> bind_;
  std::shared_ptr<Device> dev_;
  std::vector<std::string> errors_;
  std::string priv_ = NewKeyHex();
  std::string peer1_ = PubHex(NewKeyHex());
  std::string peer2_ = PubHex(NewKeyHex());
};

TEST_F(Uapi, EngineBlocksApplyAndReadBack) {
  // The device text the engine builds: device block, then one peer add per
  // peer (one with a dial address, one waiting to be contacted).
  std::string text = fmt::format(
      "private_key={}\nlisten_port=0\n"
      "public_key={}\nallowed_ip=100.83.0.2/32\nendpoint=[fd52:4c50::11bd:dbba:55c7:fcab]:51820\n"
      "persistent_keepalive_interval=25\n"
      "public_key={}\nallowed_ip=100.83.0.3/32\n",
      priv_, peer1_, peer2_);
  ASSERT_TRUE(dev_->IpcSet(text));
  ASSERT_TRUE(dev_->Up());

  std::string got = Get();
  EXPECT_TRUE(got.starts_with("private_key=" + priv_ + "\n"))
      << "the first line is the private key";
  EXPECT_EQ(testing::ListenPortOf(got), 41001);  // the port the bind chose
  EXPECT_EQ(Block(peer1_), fmt::format("public_key={}\npreshared_key={}\nprotocol_version=1\n"
                                       "endpoint=[fd52:4c50::11bd:dbba:55c7:fcab]:51820\n"
                                       "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
                                       "tx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=25\n"
                                       "allowed_ip=100.83.0.2/32\n",
                                       peer1_, std::string(64, '0')));
  std::string second = Block(peer2_);
  EXPECT_EQ(second.find("endpoint="), std::string::npos);
  EXPECT_NE(second.find("persistent_keepalive_interval=0\n"), std::string::npos);

  // Endpoint update of a known peer.
  ASSERT_TRUE(
      dev_->IpcSet(fmt::format("public_key={}\nupdate_only=true\nendpoint=192.0.2.7:41641\n"
                               "persistent_keepalive_interval=25\n",
                               peer2_)));
  EXPECT_NE(Block(peer2_).find("endpoint=192.0.2.7:41641\n"), std::string::npos);
  EXPECT_NE(Block(peer2_).find("persistent_keepalive_interval=25\n"), std::string::npos);

  // A replaced peer: remove and add in one set, starting afresh.
  ASSERT_TRUE(dev_->IpcSet(fmt::format(
      "public_key={}\nremove=true\npublic_key={}\nallowed_ip=100.83.0.9/32\n", peer2_, peer2_)));
  EXPECT_EQ(Block(peer2_).find("endpoint="), std::string::npos);
  EXPECT_NE(Block(peer2_).find("allowed_ip=100.83.0.9/32\n"), std::string::npos);
  EXPECT_EQ(Block(peer2_).find("100.83.0.3"), std::string::npos);

  // Peer remove.
  ASSERT_TRUE(dev_->IpcSet(fmt::format("public_key={}\nremove=true\n", peer1_)));
  EXPECT_EQ(Block(peer1_), "");
  EXPECT_EQ(dev_->PeerCount(), 1u);

  // Port move: the bind is closed and opened again on the new port.
  int opens = bind_->Opens();
  ASSERT_TRUE(dev_->IpcSet("listen_port=40123\n"));
  EXPECT_EQ(bind_->Opens(), opens + 1);
  EXPECT_EQ(testing::ListenPortOf(Get()), 40123);
  ASSERT_TRUE(dev_->IpcSet("listen_port=40123\n"));  // the same port: nothing to do
  EXPECT_EQ(bind_->Opens(), opens + 1);

  // A transport update reopens on the same port.
  ASSERT_TRUE(dev_->BindUpdate());
  EXPECT_EQ(bind_->Opens(), opens + 2);
  EXPECT_EQ(dev_->ListenPort(), 40123);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(Uapi, EngineParseReadsTheGetText) {
  ASSERT_TRUE(dev_->IpcSet(
      fmt::format("private_key={}\nlisten_port=0\npublic_key={}\nallowed_ip=100.83.0.2/32\n"
                  "endpoint=192.0.2.1:1\npublic_key={}\nallowed_ip=100.83.0.3/32\n",
                  priv_, peer1_, peer2_)));
  ASSERT_TRUE(dev_->Up());
  auto table = testing::ParsePeerRuntime(Get());
  ASSERT_TRUE(table);
  ASSERT_EQ(table->size(), 2u);
  EXPECT_EQ((*table)[peer1_].endpoint, "192.0.2.1:1");
  EXPECT_EQ((*table)[peer1_].last_handshake, std::chrono::system_clock::time_point{});
  EXPECT_EQ((*table)[peer2_].endpoint, "");
  // The device's own lines come before the first peer and change nothing.
  EXPECT_FALSE(table->contains(priv_));
}

TEST_F(Uapi, StandardKeysBeyondTheEnginesOnes) {
  std::string psk = NewKeyHex();
  ASSERT_TRUE(dev_->IpcSet(
      fmt::format("private_key={}\nfwmark=51820\npublic_key={}\npreshared_key={}\n"
                  "allowed_ip=10.0.0.0/8\nallowed_ip=fd00::1/128\nprotocol_version=1\n",
                  priv_, peer1_, psk)));
  ASSERT_TRUE(dev_->Up());
  EXPECT_EQ(bind_->Mark(), 51820u);
  std::string got = Get();
  EXPECT_NE(got.find("fwmark=51820\n"), std::string::npos);
  EXPECT_NE(Block(peer1_).find("preshared_key=" + psk + "\n"), std::string::npos);
  EXPECT_NE(Block(peer1_).find("allowed_ip=10.0.0.0/8\nallowed_ip=fd00::1/128\n"),
            std::string::npos);

  ASSERT_TRUE(dev_->IpcSet(
      fmt::format("public_key={}\nreplace_allowed_ips=true\nallowed_ip=10.1.0.0/16\n", peer1_)));
  EXPECT_NE(Block(peer1_).find("allowed_ip=10.1.0.0/16\n"), std::string::npos);
  EXPECT_EQ(Block(peer1_).find("fd00::1"), std::string::npos);

  // A prefix given to another peer moves to it.
  ASSERT_TRUE(dev_->IpcSet(fmt::format("public_key={}\nallowed_ip=10.1.0.0/16\n", peer2_)));
  EXPECT_EQ(Block(peer1_).find("allowed_ip="), std::string::npos);

  ASSERT_TRUE(dev_->IpcSet("replace_peers=true\n"));
  EXPECT_EQ(dev_->PeerCount(), 0u);

  // A peer with this device's own key is not added.
  ASSERT_TRUE(dev_->IpcSet(fmt::format("public_key={}\nallowed_ip=10.2.0.0/16\n", PubHex(priv_))));
  EXPECT_EQ(dev_->PeerCount(), 0u);

  // An all-zero private key removes it: the get text then has no key line.
  ASSERT_TRUE(dev_->IpcSet(fmt::format("private_key={}\n", std::string(64, '0'))));
  EXPECT_TRUE(Get().starts_with("listen_port="));
}

// Whether text holds any 12 characters in a row of secret.
bool Leaks(const std::string& text, const std::string& secret) {
  for (size_t i = 0; i + 12 <= secret.size(); i += 4) {
    if (text.find(secret.substr(i, 12)) != std::string::npos) return true;
  }
  return false;
}

TEST_F(Uapi, BadLinesFailWithTheirErrnoAndNeverEchoAKey) {
  ASSERT_TRUE(dev_->Up());
  bind_->Take(40999);
  std::string almost = priv_.substr(0, 63) + "x";
  std::string psk = NewKeyHex();
  std::string psk64 = Base64Key(*ParseHexKey(psk));
  std::string priv64 = Base64Key(*ParseHexKey(priv_));
  std::string peer = "public_key=" + peer1_ + "\n";
  const struct {
    std::string text;
    int errno_value;
    std::string shows;  // what the error text must hold ("" for nothing)
  } cases[] = {
      {"listen_port=abc\n", EINVAL, "\"abc\""},
      {"listen_port=65536\n", EINVAL, ""},
      {"listen_port=40999\n", EADDRINUSE, ""},
      {"private_key=" + almost + "\n", EINVAL, ""},
      {"private_key=" + priv_.substr(2) + "\n", EINVAL, ""},
      {"fwmark=-1\n", EINVAL, ""},
      {"replace_peers=yes\n", EINVAL, ""},
      {"no_such_key=1\n", EINVAL, "\"no_such_key\""},
      {"this line has no equals sign\n", EPROTO, "\"this line has no equals sign\""},
      {peer + "preshared_key=" + almost + "\n", EINVAL, ""},
      {peer + "endpoint=example.com:51820\n", EINVAL, ""},
      {peer + "endpoint=1.2.3.4\n", EINVAL, ""},
      {peer + "allowed_ip=10.0.0.0/33\n", EINVAL, ""},
      {peer + "persistent_keepalive_interval=70000\n", EINVAL, ""},
      {peer + "protocol_version=2\n", EINVAL, ""},
      {peer + "remove=false\n", EINVAL, ""},
      {peer + "listen_port=1\n", EINVAL, ""},
      {"public_key=nothex\n", EINVAL, ""},
      // Key lines without "=", however the separator or the name is spelt.
      {"preshared_key:" + psk + "\n", EPROTO, "a key line without"},
      {peer + "preshared_key:" + psk + "\n", EPROTO, "a key line without"},
      {"private_key:" + priv_ + "\n", EPROTO, "a key line without"},
      {peer + "PreShared-Key:" + psk + "\n", EPROTO, "a key line without"},
      {peer + psk + "\n", EPROTO, "a key line without"},
      // A key where the name should be, or under another key's name.
      {peer + "preshared_key:" + psk + "=\n", EINVAL, ""},
      {peer + "preshared_key " + psk64 + "\n", EINVAL, ""},  // base64 ends in "="
      {"Private_Key\t" + priv64 + "\n", EINVAL, ""},
      {"private_key " + priv_ + "=1\n", EINVAL, ""},
      {"listen_port=" + priv_ + "\n", EINVAL, ""},
      {"fwmark=" + priv64 + "\n", EINVAL, ""},
      {peer + "endpoint=" + psk + "\n", EINVAL, ""},
      {peer + "allowed_ip=" + psk64 + "\n", EINVAL, ""},
      {peer + "persistent_keepalive_interval=" + psk + "\n", EINVAL, ""},
  };
  for (const auto& c : cases) {
    auto st = dev_->IpcSet(c.text);
    ASSERT_FALSE(st) << c.text;
    const std::string& text = st.error().text();
    EXPECT_EQ(IpcErrno(st.error()), c.errno_value) << c.text << " -> " << text;
    EXPECT_NE(text.find(c.shows), std::string::npos) << c.text << " -> " << text;
    for (const std::string* secret : {&priv_, &almost, &psk, &priv64, &psk64}) {
      EXPECT_FALSE(Leaks(text, *secret)) << c.text << " -> " << text;
      for (const base::Error& cause : st.error().causes()) {
        EXPECT_FALSE(Leaks(cause.text(), *secret)) << c.text << " -> " << cause.text();
      }
    }
  }
}

TEST_F(Uapi, DeviceLinesBeforeAFailureStayApplied) {
  auto st =
      dev_->IpcSet(fmt::format("private_key={}\npublic_key={}\nallowed_ip=bad\n", priv_, peer1_));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Get().starts_with("private_key=" + priv_));
}

TEST_F(Uapi, ClosedDeviceRefusesConfiguration) {
  dev_->Close();
  EXPECT_FALSE(dev_->IpcSet("listen_port=1\n"));
  EXPECT_FALSE(dev_->IpcGet());
  EXPECT_FALSE(dev_->Up());
}

}  // namespace
}  // namespace wireguard
