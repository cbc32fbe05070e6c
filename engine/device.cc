// The real device behind WgDevice, and the overlay stack's interface as the
// device's packet interface.
#include "engine/device.h"

#include "netstack/interface.h"

namespace engine {
namespace {

class RealWG final : public WgDevice {
 public:
  explicit RealWG(std::shared_ptr<wireguard::Device> d) : d_(std::move(d)) {}
  // Closes the device even when the owner drops it without calling Close(). After an explicit
  // Close() the device is closed a second time here.
  ~RealWG() override { d_->Close(); }

  base::Status IpcSet(std::string_view text) override { return d_->IpcSet(text); }
  base::Result<std::string> IpcGet() override { return d_->IpcGet(); }
  base::Status Up() override { return d_->Up(); }
  base::Status BindUpdate() override { return d_->BindUpdate(); }
  bool ExpireSession(const wireguard::Key& k) override { return d_->ExpireCurrentKeypairs(k); }
  bool InitiateHandshake(const wireguard::Key& k) override { return d_->InitiateHandshake(k); }
  void Close() override { d_->Close(); }

 private:
  std::shared_ptr<wireguard::Device> d_;
};

// The names are from the device's side, so the directions look crossed: Read takes a packet the
// stack wants sent, and Write hands the stack a packet that has arrived.
class IfaceTun final : public wireguard::Tun {
 public:
  explicit IfaceTun(std::shared_ptr<netstack::Interface> iface) : iface_(std::move(iface)) {}

  base::Result<size_t> Read(wireguard::MutableBytes buf) override {
    return iface_->ReadPacket(buf.data(), buf.size());
  }
  base::Status Write(wireguard::Bytes packet) override {
    return iface_->DeliverPacket(packet.data(), packet.size());
  }
  int MTU() const override { return iface_->MTU(); }
  base::Status Close() override { return iface_->Close(); }

 private:
  std::shared_ptr<netstack::Interface> iface_;
};

}  // namespace

DeviceMaker realDevice(base::Clock& clock) {
  // The clock is captured by address, so it must still exist whenever the maker is called, and for
  // as long as a device made here uses it.
  return [c = &clock](std::shared_ptr<wireguard::Tun> tun, std::shared_ptr<wireguard::Bind> bind,
                      wireguard::Logger logger) -> base::Result<std::unique_ptr<WgDevice>> {
    wireguard::DeviceOptions opts;
    opts.clock = c;
    auto d = wireguard::Device::Create(std::move(tun), std::move(bind), std::move(logger), opts);
    // Create reports failure as a null pointer. It has to be caught here, because RealWG uses d_
    // unchecked, even in its destructor.
    if (!d) return base::Failf("the WireGuard device could not be made");
    return std::unique_ptr<WgDevice>(std::make_unique<RealWG>(std::move(d)));
  };
}

std::shared_ptr<wireguard::Tun> overlayTun(std::shared_ptr<netstack::Interface> iface) {
  return std::make_shared<IfaceTun>(std::move(iface));
}

}  // namespace engine
