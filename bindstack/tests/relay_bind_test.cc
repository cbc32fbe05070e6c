// The relay bind over a fake lower bind and in-memory relay sessions: the
// relay address, batching into frames on the manual clock and their size
// limit, inbound frames (oversized messages and empty records among them),
// engaging (its race, a Close during the dial, two peers on one address),
// retirement when the far side ends the session, and the bounded queues
// that drop rather than block.
#include "bindstack/relay_bind.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bindstack/addresses.h"
#include "bindstack/relay_frame.h"
#include "bindstack/tests/fake_bind.h"
#include "logsink/sink.h"
#include "netio/conn.h"

namespace bindstack {
namespace {

using namespace std::chrono_literals;
using testing::Ep;
using testing::FakeBind;

constexpr std::string_view kPeer = "dev-0123456789ab";
// The lower half equals that of the peer's probe address; only the prefix differs, 4c59 instead of
// 4c50.
const std::string kRelay = "[fd52:4c59::11bd:dbba:55c7:fcab]:51820";

// The two ends of one relay session, in memory: what one end writes the
// other reads, message by message. Closing either end ends both, as a
// websocket's close does; a message longer than the reader's buffer fails
// that read alone, as the session contract says.
class PipeEnd;
// Readers, writers and tests in both directions share one condition variable, so each change here
// must be followed by notify_all, and each waiter checks its own predicate again.
struct Pipe {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> toFar, toNear;
  bool closed = false;
  bool writeGate = true;  // false: the near end's writes wait for it
  int writersWaiting = 0;
};

// The near end is what the bind owns and uses as its session; the far end plays the remote side
// and is read through Next, which takes messages from the same queue as Read.
class PipeEnd final : public RelaySession {
 public:
  PipeEnd(std::shared_ptr<Pipe> p, bool near) : p_(std::move(p)), near_(near) {}

  base::Status Close() override {
    {
      std::lock_guard lk(p_->mu);
      p_->closed = true;
      // The closed flag is common to both ends, while this one records which end asked for it.
      // Tests use it to tell a session the bind closed from one the far side ended.
      closedHere_ = true;
    }
    p_->cv.notify_all();
    return base::Ok();
  }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lk(p_->mu);
    auto& in = near_ ? p_->toNear : p_->toFar;
    p_->cv.wait(lk, [&] { return p_->closed || !in.empty(); });
    // Tested by emptiness, not by the closed flag: messages written before a close are still
    // delivered, and ErrClosed comes only once they are drained.
    if (in.empty()) return base::Fail(netio::ErrClosed);
    std::vector<uint8_t> m = std::move(in.front());
    in.pop_front();
    // As the contract has it: never cut short, dropped whole.
    if (m.size() > buf.size()) {
      return base::Fail(base::Wrapf(errRelayMessageTooLarge, "pipe: a message of {} bytes for {}",
                                    m.size(), buf.size()));
    }
    std::ranges::copy(m, buf.begin());
    return m.size();
  }
  base::Status Write(std::span<const uint8_t> frame) override {
    std::unique_lock lk(p_->mu);
    // The gate holds back the near end alone, so a test can stall the bind's writes and still feed
    // it frames from the far end.
    if (near_ && !p_->writeGate) {
      ++p_->writersWaiting;
      // Wakes AwaitBlockedWriter, which waits for the count just raised.
      p_->cv.notify_all();
      // A close also ends the wait; otherwise a writer stuck at a shut gate would never finish and
      // closing the leg could hang.
      p_->cv.wait(lk, [&] { return p_->writeGate || p_->closed; });
      --p_->writersWaiting;
    }
    // Checked after the gate, so a writer that a close released fails instead of queueing its
    // frame.
    if (p_->closed) return base::Fail(netio::ErrClosed);
    (near_ ? p_->toFar : p_->toNear).emplace_back(frame.begin(), frame.end());
    p_->cv.notify_all();
    return base::Ok();
  }

  // The next message this end would read, waiting at most limit in real time.
  std::optional<std::vector<uint8_t>> Next(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lk(p_->mu);
    auto& in = near_ ? p_->toNear : p_->toFar;
    // A close does not cut this wait short: on an ended session with nothing queued it runs for
    // the full limit. A limit of zero only looks at what is there now.
    if (!p_->cv.wait_for(lk, limit, [&] { return !in.empty(); })) return std::nullopt;
    std::vector<uint8_t> m = std::move(in.front());
    in.pop_front();
    return m;
  }
  bool ClosedHere() {
    std::lock_guard lk(p_->mu);
    return closedHere_;
  }
  bool Ended() {
    std::lock_guard lk(p_->mu);
    return p_->closed;
  }
  void SetWriteGate(bool open) {
    {
      std::lock_guard lk(p_->mu);
      p_->writeGate = open;
    }
    p_->cv.notify_all();
  }
  // Once this returns true the bind's writer has taken a frame and is held inside Write, so that
  // frame no longer occupies the bind's own queue.
  bool AwaitBlockedWriter() {
    std::unique_lock lk(p_->mu);
    return p_->cv.wait_for(lk, 5s, [&] { return p_->writersWaiting > 0; });
  }

 private:
  std::shared_ptr<Pipe> p_;
  const bool near_;
  bool closedHere_ = false;  // guarded by p_->mu
};

struct SessionPair {
  std::shared_ptr<PipeEnd> near, far;
};

SessionPair newSessionPair() {
  auto p = std::make_shared<Pipe>();
  // Both ends share ownership of the pipe, so it stays valid for whichever end is dropped last.
  return {std::make_shared<PipeEnd>(p, true), std::make_shared<PipeEnd>(p, false)};
}

std::vector<uint8_t> datagram(size_t n, uint8_t tag) {
  std::vector<uint8_t> d(n, tag);
  // The first four bytes are overwritten with a fixed header, so the tag shows only from the fifth
  // byte on. A datagram of exactly four bytes carries no trace of its tag.
  if (n >= 4) d[0] = 4, d[1] = d[2] = d[3] = 0;
  return d;
}

// Builds the expected frame with the same AppendDatagram that production code offers, so comparing
// against it cannot catch a wrong record layout. The first batching test therefore checks the
// length bytes directly.
std::vector<uint8_t> frameOf(const std::vector<std::vector<uint8_t>>& datagrams) {
  std::vector<uint8_t> f;
  for (const auto& d : datagrams) EXPECT_TRUE(AppendDatagram(f, d));
  return f;
}

// Waits in real time, briefly, for what another thread makes true.
template <class Pred>
bool eventually(Pred pred) {
  // At least five seconds of polling in all; a condition that already holds returns without
  // sleeping.
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

class RelayBindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bind calls this from whichever thread runs Engage, hence the lock around the record.
    relay->SetDialer([this](const base::Context& ctx,
                            std::string_view id) -> base::Result<std::shared_ptr<RelaySession>> {
      std::lock_guard lk(mu);
      // Counted before the error check, so failed dials count too.
      ++dials;
      dialDeadline = ctx.Deadline();
      // A default-constructed error tests false, so dials succeed until a test sets one.
      if (dialError) return base::Fail(dialError);
      auto pair = newSessionPair();
      // Stored before the bind gets its end, so Far and Near find the pair as soon as Engage
      // returns.
      sessions[std::string(id)].push_back(pair);
      return pair.near;
    });
  }

  // The far end of the peer's latest session.
  std::shared_ptr<PipeEnd> Far(std::string_view id = kPeer) {
    std::lock_guard lk(mu);
    // Calling back() on an empty list is undefined, so a dial for this id must have succeeded
    // before.
    return sessions[std::string(id)].back().far;
  }
  std::shared_ptr<PipeEnd> Near(std::string_view id = kPeer) {
    std::lock_guard lk(mu);
    return sessions[std::string(id)].back().near;
  }
  // Success means that the bind accepted the datagram, not that it has left: a frame below the
  // size limit waits for the clock.
  base::Status Send(const std::vector<uint8_t>& d, std::string_view to = kRelay) {
    const wireguard::Bytes one(d);
    return relay->Send(std::span(&one, 1), Ep(to));
  }
  wireguard::ReceiveFunc OpenRelayReceiver() {
    auto opened = relay->Open(0);
    EXPECT_TRUE(opened);
    EXPECT_EQ(opened->receivers.size(), 2u) << "the socket's, then the relay's";
    // The fake contributes one receiver, so the last of the two belongs to the relay.
    return opened->receivers.back();
  }
  struct Received {
    std::vector<uint8_t> bytes;
    std::string from;
  };
  // Blocks in real time until a datagram arrives or the bind closes. The room argument sets the
  // buffer size, which lets a test offer less than a datagram needs.
  static base::Result<Received> Receive(const wireguard::ReceiveFunc& fn, size_t room = 65535) {
    std::vector<uint8_t> buf(room);
    std::vector<wireguard::MutableBytes> bufs{buf};
    std::vector<size_t> sizes(1);
    std::vector<wireguard::Endpoint> eps(1);
    auto n = fn(bufs, sizes, eps);
    if (!n) return base::Fail(n.error());
    EXPECT_EQ(*n, 1u);
    return Received{{buf.begin(), buf.begin() + sizes[0]}, eps[0].String()};
  }

  // Declared before relay, which is built with it: it is ready in time and is destroyed only after
  // the bind is gone.
  base::ManualClock clock;
  std::shared_ptr<FakeBind> inner = std::make_shared<FakeBind>();
  std::shared_ptr<RelayBind> relay = NewRelayBind(inner, clock);

  std::mutex mu;  // guards the dialer's record below
  int dials = 0;
  std::optional<base::SteadyTime> dialDeadline;
  base::Error dialError;
  std::map<std::string, std::vector<SessionPair>> sessions;
};

TEST(RelayAddress, IsTheDeviceIdsHashInThePrefix) {
  EXPECT_EQ(RelayEndpointFor(kPeer).String(), kRelay);
  EXPECT_EQ(RelayEndpointFor(kPeer).ip().bytes16()[15], ProbeEndpointFor(kPeer).ip().bytes16()[15]);
  EXPECT_TRUE(RelayEndpointPrefix().Contains(RelayEndpointFor("dev-ffffffffffff").ip()));
}

TEST_F(RelayBindTest, ADatagramWaitsTwentyMillisecondsFromTheFirstOfItsFrame) {
  ASSERT_TRUE(relay->Engage(kPeer));
  // An exact comparison works because manual time has not moved since the dial.
  EXPECT_EQ(dialDeadline, clock.Now() + kRelayDialTimeout);
  auto first = datagram(148, 1);
  ASSERT_TRUE(Send(first));
  clock.Advance(19ms);
  EXPECT_FALSE(Far()->Next(0ms)) << "nothing leaves before 20 ms";
  // A later datagram joins the frame without moving its deadline.
  auto second = datagram(60, 2);
  ASSERT_TRUE(Send(second));
  clock.Advance(1ms);
  auto m = Far()->Next();
  ASSERT_TRUE(m);
  // Each record is its datagram plus two length bytes: 148 gives 150 and 60 gives 62. The length
  // is stored high byte first, so 148 appears as 0x00 0x94.
  ASSERT_EQ(m->size(), 150u + 62u);
  EXPECT_EQ((*m)[0], 0x00);
  EXPECT_EQ((*m)[1], 0x94);
  EXPECT_EQ(*m, frameOf({first, second}));

  // The next frame runs on a timer of its own.
  ASSERT_TRUE(Send(first));
  clock.Advance(20ms);
  auto alone = Far()->Next();
  ASSERT_TRUE(alone);
  EXPECT_EQ(*alone, frameOf({first}));
  // A stray second frame would surface here, for example if the first frame's timer had fired
  // again.
  EXPECT_FALSE(Far()->Next(20ms));
}

TEST_F(RelayBindTest, ABurstLeavesAsSoonAsAFrameHolds8192Bytes) {
  ASSERT_TRUE(relay->Engage(kPeer));
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 60; ++i) {
    sent.push_back(datagram(148, static_cast<uint8_t>(i)));
    ASSERT_TRUE(Send(sent.back()));
  }
  // The 55th record brings the frame to 8250 bytes; it leaves at once.
  auto big = Far()->Next();
  // The clock has not moved, so size alone sent this frame. Records take 150 bytes: 54 of them
  // make 8100, still below 8192, and the 55th makes 8250.
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 8250u);
  EXPECT_EQ(*big, frameOf({sent.begin(), sent.begin() + 55}));
  EXPECT_FALSE(Far()->Next(20ms)) << "the rest waits for its timer";
  clock.Advance(kRelayFlushInterval);
  auto rest = Far()->Next();
  ASSERT_TRUE(rest);
  // Five records are left over, 5 * 150 = 750.
  EXPECT_EQ(rest->size(), 750u);
  EXPECT_EQ(*rest, frameOf({sent.begin() + 55, sent.end()}));
}

TEST_F(RelayBindTest, OneSendOfManyDatagramsStillCutsFramesAt8192Bytes) {
  ASSERT_TRUE(relay->Engage(kPeer));
  std::vector<std::vector<uint8_t>> sent(60, datagram(1400, 9));
  std::vector<wireguard::Bytes> views(sent.begin(), sent.end());
  ASSERT_TRUE(relay->Send(views, Ep(kRelay)));
  // Releases a last frame that stayed below the limit, if there is one.
  clock.Advance(kRelayFlushInterval);
  size_t records = 0;
  // Counts records rather than frames, so the test does not depend on where the cuts fall.
  while (records < sent.size()) {
    auto m = Far()->Next();
    ASSERT_TRUE(m);
    // A frame still open holds less than the flush limit, and one more record adds 1402 bytes, so
    // no frame can reach the sum of the two.
    EXPECT_LT(m->size(), kRelayFlushBytes + 1402);
    auto split = SplitFrame(*m);
    ASSERT_TRUE(split);
    records += split->size();
  }
  EXPECT_EQ(records, sent.size());
}

TEST_F(RelayBindTest, ReceivedFramesReachTheDeviceFromTheRelayAddress) {
  auto recv = OpenRelayReceiver();
  ASSERT_TRUE(relay->Engage(kPeer));
  auto far = Far();
  // The record claims five bytes and only three follow, so the frame is damaged. The next one is
  // well formed and holds two records, "abc" and "d".
  ASSERT_TRUE(far->Write(std::vector<uint8_t>{0x00, 0x05, 'a', 'b', 'c'}));
  ASSERT_TRUE(far->Write(std::vector<uint8_t>{0x00, 0x03, 'a', 'b', 'c', 0x00, 0x01, 'd'}));
  // Messages are read in order, so getting "abc" from the second frame first proves that nothing
  // of the damaged one was delivered.
  auto abc = Receive(recv);
  ASSERT_TRUE(abc);
  EXPECT_EQ(abc->bytes, (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(abc->from, kRelay);
  auto d = Receive(recv);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bytes, std::vector<uint8_t>{'d'});
  EXPECT_EQ(d->from, kRelay);
  EXPECT_EQ(relay->FramingErrors(), 1u) << "the damaged frame before them was dropped whole";

  // Too big for the device's buffer: dropped, and the wait goes on.
  ASSERT_TRUE(far->Write(frameOf({datagram(200, 1), datagram(20, 2)})));
  // With room for 100 bytes the 200-byte datagram cannot be handed over. The call must not return
  // an error or an empty result for it, but go on to the next record.
  auto small = Receive(recv, 100);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->bytes, datagram(20, 2));
}

TEST_F(RelayBindTest, NoFrameOutgrowsTheLargestSessionMessage) {
  ASSERT_TRUE(relay->Engage(kPeer));
  // 8002 bytes stay pending; the largest datagram does not fit beside them
  // and starts a frame of its own, which is then full.
  std::vector<std::vector<uint8_t>> sent{datagram(8000, 1), datagram(kRelayMaxDatagram, 2),
                                         datagram(100, 3)};
  std::vector<wireguard::Bytes> views(sent.begin(), sent.end());
  // The first record's 8002 bytes are below the flush limit, so size alone would not send it yet.
  // Adding the second would exceed the largest message, so the pending frame has to leave first.
  ASSERT_TRUE(relay->Send(views, Ep(kRelay)));
  clock.Advance(kRelayFlushInterval);
  // Collects with a long wait for the three expected frames and a short one for a fourth, which
  // must not come.
  std::vector<std::vector<uint8_t>> frames;
  while (auto m = Far()->Next(frames.size() < 3 ? 5000ms : 50ms)) frames.push_back(*m);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], frameOf({sent[0]}));
  EXPECT_EQ(frames[1], frameOf({sent[1]}));
  // The largest datagram and its two length bytes fill a message exactly: 32766 + 2 = 32768.
  EXPECT_EQ(frames[1].size(), kRelayMaxMessage);
  EXPECT_EQ(frames[2], frameOf({sent[2]}));
}

TEST_F(RelayBindTest, AnOversizedMessageIsDroppedAndTheLegGoesOn) {
  std::vector<std::string> lines;
  std::mutex lines_mu;
  // SetTarget hands back the earlier target, which has to be restored because this lambda refers
  // to locals of the test. The bind logs from its own threads, so the lines need a lock.
  auto previous = logsink::Sink().SetTarget([&](std::string_view line) -> base::Result<size_t> {
    std::lock_guard lk(lines_mu);
    lines.emplace_back(line);
    return line.size();
  });
  auto recv = OpenRelayReceiver();
  ASSERT_TRUE(relay->Engage(kPeer));
  auto far = Far();
  // One byte past the largest message, twice, then the largest itself.
  std::vector<uint8_t> over(kRelayMaxMessage + 1, 0);
  ASSERT_TRUE(far->Write(over));
  ASSERT_TRUE(far->Write(over));
  // Fills a message to the last byte, which shows that the limit is inclusive and that the
  // reader's buffer has room for it.
  ASSERT_TRUE(far->Write(frameOf({datagram(kRelayMaxDatagram, 7)})));
  bool counted = eventually([&] { return relay->OversizedMessages() == 2; });
  // A failed ASSERT_TRUE leaves the test at once, so the target is put back before it.
  if (!counted) logsink::Sink().SetTarget(previous);
  ASSERT_TRUE(counted) << "the leg reads past both";
  auto r = Receive(recv);
  logsink::Sink().SetTarget(previous);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->bytes, datagram(kRelayMaxDatagram, 7));
  EXPECT_TRUE(relay->Engaged(kPeer));
  EXPECT_FALSE(Near()->ClosedHere());
  EXPECT_EQ(relay->OversizedMessages(), 2u);
  // An unreadable message is counted apart from a damaged frame.
  EXPECT_EQ(relay->FramingErrors(), 0u);
  std::lock_guard lk(lines_mu);
  ASSERT_EQ(lines.size(), 1u) << "one line a leg, however many follow";
  EXPECT_NE(
      lines[0].find(
          "engine: relay leg to dev-0123456789ab: dropped a message too large to read (pipe: a "
          "message of 32769 bytes for 32768)"),
      std::string::npos)
      << lines[0];
}

TEST_F(RelayBindTest, EmptyRecordsCarryNothing) {
  auto recv = OpenRelayReceiver();
  ASSERT_TRUE(relay->Engage(kPeer));
  auto far = Far();
  ASSERT_TRUE(far->Write(std::vector<uint8_t>{0x00, 0x00}));
  // Receive expects one datagram per call, so the "x" between the empty records must come alone,
  // and no zero-length datagram may come before it.
  ASSERT_TRUE(far->Write(std::vector<uint8_t>{0x00, 0x00, 0x00, 0x01, 'x', 0x00, 0x00}));
  auto r = Receive(recv);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes, std::vector<uint8_t>{'x'});
  EXPECT_EQ(relay->FramingErrors(), 0u);
}

TEST_F(RelayBindTest, ACloseDuringTheDialLeavesNoLeg) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool dialling = false, release = false;
  SessionPair made;
  relay->SetDialer(
      [&](const base::Context&, std::string_view) -> base::Result<std::shared_ptr<RelaySession>> {
        // The dialer parks here with its session made but not yet returned, which holds Engage in
        // the middle of its dial until the test releases it.
        std::unique_lock lk(gate_mu);
        made = newSessionPair();
        dialling = true;
        gate_cv.notify_all();
        gate_cv.wait(lk, [&] { return release; });
        return made.near;
      });
  OpenRelayReceiver();
  base::Status engaged;
  std::thread engager([&] { engaged = relay->Engage(kPeer); });
  {
    std::unique_lock lk(gate_mu);
    ASSERT_TRUE(gate_cv.wait_for(lk, 5s, [&] { return dialling; }));
  }
  // The dial is released only after Close has returned, so a Close that waited for running dials
  // would hang the test here.
  ASSERT_TRUE(relay->Close());
  {
    std::lock_guard lk(gate_mu);
    release = true;
  }
  gate_cv.notify_all();
  engager.join();

  ASSERT_FALSE(engaged);
  EXPECT_TRUE(base::Is(engaged.error(), errRelayBindClosed));
  EXPECT_EQ(engaged.error().text(),
            "engine: engage the relay for dev-0123456789ab: engine: the relay bind is closed");
  EXPECT_FALSE(relay->Engaged(kPeer));
  // The session came too late to become a leg, so nobody but Engage is left to close it.
  EXPECT_TRUE(made.near->ClosedHere()) << "the late session is closed, not left open";
  EXPECT_EQ(relay->LegTasks(), 0u);

  // Closed, the bind dials nothing; opened again, it engages.
  made = {};
  auto st = relay->Engage(kPeer);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), errRelayBindClosed));
  // The dialer would have filled this in; it was reset just before, so a null pointer means that
  // it never ran.
  EXPECT_FALSE(made.near) << "no dial";
  OpenRelayReceiver();
  // The release flag is still true, so this dial passes the gate without waiting.
  ASSERT_TRUE(relay->Engage(kPeer));
  EXPECT_TRUE(relay->Engaged(kPeer));
  EXPECT_FALSE(made.near->ClosedHere());
}

TEST_F(RelayBindTest, ASecondPeerOnOneRelayAddressDoesNotTakeTheLegOver) {
  // Gives both ids the relay address fd52:4c59::42, the collision that the refusal below is about.
  ScopedDeviceIdHashForTest alike([](std::string_view) -> uint64_t { return 0x42; });
  const std::string shared = "[fd52:4c59::42]:51820";
  ASSERT_TRUE(relay->Engage("dev-a"));
  auto st = relay->Engage("dev-b");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), errRelayAddressInUse));
  EXPECT_EQ(st.error().text(),
            "engine: engage the relay for dev-b: engine: the relay address is in use: "
            "fd52:4c59::42 is held by the "
            "leg to dev-a");
  EXPECT_FALSE(relay->Engaged("dev-b"));
  // The address is checked before the dial, so a refused peer costs no session.
  EXPECT_EQ(dials, 1) << "refused before dialling";

  // The address still leads to the first peer's leg, and ending the
  // second peer's (absent) leg leaves it alone.
  relay->Disengage("dev-b");
  // Would fail with no session engaged if disengaging dev-b had removed the entry by address
  // instead of by owner.
  ASSERT_TRUE(Send(datagram(148, 1), shared));
  clock.Advance(kRelayFlushInterval);
  auto m = Far("dev-a")->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, frameOf({datagram(148, 1)}));

  // Once the first leg is gone the second peer may have the address.
  relay->Disengage("dev-a");
  ASSERT_TRUE(relay->Engage("dev-b"));
  ASSERT_TRUE(Send(datagram(148, 2), shared));
  clock.Advance(kRelayFlushInterval);
  EXPECT_TRUE(Far("dev-b")->Next());
}

TEST_F(RelayBindTest, EngagingTwiceDialsOnceAndDisengagingAStrangerDoesNothing) {
  ASSERT_TRUE(relay->Engage(kPeer));
  ASSERT_TRUE(relay->Engage(kPeer));
  EXPECT_EQ(dials, 1);
  EXPECT_TRUE(relay->Engaged(kPeer));
  relay->Disengage("dev-000000000000");
  EXPECT_TRUE(relay->Engaged(kPeer));
  relay->Disengage(kPeer);
  EXPECT_FALSE(relay->Engaged(kPeer));
  // Disengaging has to close the session itself, not just forget the leg.
  EXPECT_TRUE(Near()->ClosedHere());
  auto st = Send(datagram(148, 1));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), errRelayNoSession));
}

TEST_F(RelayBindTest, EngageRaceLeavesOneLeg) {
  // Both dials are in flight at once before either returns.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  int inside = 0;
  std::vector<SessionPair> made;
  relay->SetDialer(
      [&](const base::Context&, std::string_view) -> base::Result<std::shared_ptr<RelaySession>> {
        std::unique_lock lk(gate_mu);
        auto pair = newSessionPair();
        made.push_back(pair);
        ++inside;
        gate_cv.notify_all();
        // Neither dial returns until both have started, so an Engage that held a lock across its
        // dial would block the other one and hang here.
        gate_cv.wait(lk, [&] { return inside == 2; });
        return pair.near;
      });
  base::Status a, b;
  std::thread ta([&] { a = relay->Engage(kPeer); });
  std::thread tb([&] { b = relay->Engage(kPeer); });
  ta.join();
  tb.join();
  // The loser of the race succeeds as well: the peer is engaged, which is what its caller asked
  // for.
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  ASSERT_EQ(made.size(), 2u);
  EXPECT_TRUE(relay->Engaged(kPeer));
  // Two booleans that differ mean that one session was closed and the other kept, whichever dial
  // won.
  EXPECT_NE(made[0].near->ClosedHere(), made[1].near->ClosedHere())
      << "exactly one session is closed";
  auto& winner = made[0].near->ClosedHere() ? made[1] : made[0];

  ASSERT_TRUE(Send(datagram(148, 3)));
  clock.Advance(kRelayFlushInterval);
  // Read from the surviving session, so the address is known to lead to the leg that was kept.
  auto m = winner.far->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, frameOf({datagram(148, 3)}));
}

TEST_F(RelayBindTest, TheFarSideClosingRetiresTheLeg) {
  ASSERT_TRUE(relay->Engage(kPeer));
  ASSERT_TRUE(relay->Engage("dev-aaaaaaaaaaaa"));
  Far()->Close();
  // The leg learns of the close from its own reading, on another thread, so retirement has to be
  // awaited.
  EXPECT_TRUE(eventually([&] { return !relay->Engaged(kPeer); }));
  EXPECT_TRUE(relay->Engaged("dev-aaaaaaaaaaaa"));
  auto st = Send(datagram(148, 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "engine: send to the relay address " + kRelay +
                                   ": engine: no relay session is engaged");

  // Engaging again dials a new session.
  ASSERT_TRUE(relay->Engage(kPeer));
  // One dial for each of the two peers and one for engaging the first again.
  EXPECT_EQ(dials, 3);
  ASSERT_TRUE(Send(datagram(148, 2)));
  clock.Advance(kRelayFlushInterval);
  EXPECT_TRUE(Far()->Next());
}

TEST_F(RelayBindTest, AFullWriteQueueDropsFramesWithoutBlockingTheSender) {
  ASSERT_TRUE(relay->Engage(kPeer));
  auto near = Near();
  // Stalls the bind's writer, so that frames cut from now on pile up in its queue.
  near->SetWriteGate(false);
  // A datagram of 8190 bytes fills a frame by itself: one frame per send.
  const auto big = datagram(8190, 5);
  ASSERT_TRUE(Send(big));
  // Needed before the flood: the first frame must have left the queue, or it would take a place
  // there and one frame fewer would get through.
  ASSERT_TRUE(near->AwaitBlockedWriter()) << "the write task holds the first frame";
  // Ten frames more than the queue can hold. Each Send still reports success, because dropping is
  // not an error to the sender.
  for (size_t i = 0; i < kRelayWriteQueue + 10; ++i) ASSERT_TRUE(Send(big));
  near->SetWriteGate(true);
  size_t got = 0;
  while (Far()->Next(200ms)) ++got;
  // One frame held by the writer plus a full queue; the ten above that are gone.
  EXPECT_EQ(got, 1 + kRelayWriteQueue);

  // The queue drained; the leg goes on.
  ASSERT_TRUE(Send(big));
  EXPECT_TRUE(Far()->Next());
}

TEST_F(RelayBindTest, AFullInboxDropsDatagramsWithoutBlockingTheReader) {
  // Legs work while the bind is closed; what they receive waits in the
  // inbox, up to its room, for the next Open.
  ASSERT_TRUE(relay->Engage(kPeer));
  auto far = Far();
  for (size_t i = 0; i < kRelayInboxSize + 50; ++i) {
    auto d = datagram(8, 0);
    // The index goes into bytes 4 and 5, high byte first, behind the fixed header, so each
    // datagram can be recognised when it is read back.
    d[4] = static_cast<uint8_t>(i >> 8);
    d[5] = static_cast<uint8_t>(i);
    ASSERT_TRUE(far->Write(frameOf({d})));
  }
  // A single byte cannot hold a record length, so it counts as a framing error. Messages are read
  // in order, so once the count rises the whole flood has been through the inbox.
  ASSERT_TRUE(far->Write(std::vector<uint8_t>{0x01}));
  ASSERT_TRUE(eventually([&] { return relay->FramingErrors() == 1; }))
      << "the reader got past the flood";

  auto recv = OpenRelayReceiver();
  for (size_t i = 0; i < kRelayInboxSize; ++i) {
    auto r = Receive(recv);
    ASSERT_TRUE(r);
    // Consecutive numbers from zero show that the earliest datagrams were kept in order and the
    // latest were dropped.
    ASSERT_EQ(r->bytes[4] << 8 | r->bytes[5], static_cast<int>(i));
  }
  ASSERT_TRUE(far->Write(frameOf({datagram(8, 0xcc)})));
  // Had any of the 50 surplus datagrams been kept, one of them would come out here first.
  auto after = Receive(recv);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->bytes, datagram(8, 0xcc)) << "the overflow was dropped, not kept";
}

TEST_F(RelayBindTest, CloseEndsEveryLegAndTheRelayReceiver) {
  auto recv = OpenRelayReceiver();
  ASSERT_TRUE(relay->Engage(kPeer));
  ASSERT_TRUE(relay->Engage("dev-aaaaaaaaaaaa"));
  base::Result<Received> blocked;
  // The reader may reach its wait before or after the Close; both must end in ErrClosed, so the
  // test needs no signal between the threads.
  std::thread reader([&] { blocked = Receive(recv); });
  ASSERT_TRUE(relay->Close());
  reader.join();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(base::Is(blocked.error(), netio::ErrClosed));
  EXPECT_FALSE(relay->Engaged(kPeer));
  EXPECT_FALSE(relay->Engaged("dev-aaaaaaaaaaaa"));
  // The near ends were closed by the bind, which owns them; the far ends did nothing.
  EXPECT_TRUE(Near(kPeer)->ClosedHere());
  EXPECT_TRUE(Near("dev-aaaaaaaaaaaa")->ClosedHere());
  EXPECT_FALSE(inner->IsOpen());

  // Reopening works, and the dialer is still set.
  OpenRelayReceiver();
  auto again = relay->Open(0);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), wireguard::ErrBindAlreadyOpen));
  ASSERT_TRUE(relay->Engage(kPeer));
  // Two dials before the Close and one after: closing drops the legs, and they are not dialled
  // again without an Engage.
  EXPECT_EQ(dials, 3);
}

TEST_F(RelayBindTest, EngageAndSendFailures) {
  dialError = base::Error("relay: dial wss://relay.example/: connection refused");
  auto st = relay->Engage(kPeer);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "engine: engage the relay for dev-0123456789ab: relay: dial wss://relay.example/: "
            "connection refused");
  EXPECT_FALSE(relay->Engaged(kPeer));

  // Shares the lower bind and the clock with the fixture's relay, but has not been given a dialer.
  auto bare = NewRelayBind(inner, clock);
  auto none = bare->Engage(kPeer);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), errRelayNoDialer));
  EXPECT_EQ(none.error().text(),
            "engine: engage the relay for dev-0123456789ab: engine: no relay dialer is set");

  // Clearing the error lets the fixture's dialer succeed again.
  dialError = base::Error();
  ASSERT_TRUE(relay->Engage(kPeer));
  // One byte too many: 32767 plus two length bytes make 32769, one more than the largest message.
  auto huge = Send(std::vector<uint8_t>(kRelayMaxDatagram + 1));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text(),
            "engine: send to dev-0123456789ab: a datagram of 32767 bytes cannot be framed");
  // What the same call appended before the refused datagram still leaves.
  const auto ok = datagram(100, 1), too_big = std::vector<uint8_t>(kRelayMaxDatagram + 1);
  // The order matters: the good datagram comes first, so it is already in the frame when the
  // oversized one is refused.
  std::vector<wireguard::Bytes> mixed{ok, too_big};
  // A failed Send can therefore have taken part of its batch; the error does not mean that nothing
  // will be sent.
  ASSERT_FALSE(relay->Send(mixed, Ep(kRelay)));
  clock.Advance(kRelayFlushInterval);
  auto m = Far()->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, frameOf({ok}));
}

TEST_F(RelayBindTest, OtherAddressesAndTextsGoToTheLayerBelow) {
  ASSERT_TRUE(relay->Engage(kPeer));
  ASSERT_TRUE(Send(datagram(148, 1), "192.0.2.1:51820"));
  // A probe address differs from a relay address only in its prefix, and here it is passed down
  // like an ordinary one.
  ASSERT_TRUE(Send(datagram(148, 1), "[fd52:4c50::11bd:dbba:55c7:fcab]:51820"));
  auto sends = inner->Sends();
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].to, "192.0.2.1:51820");

  int asked = inner->Parses();
  auto ep = relay->ParseEndpoint("[fd52:4c59::11bd:dbba:55c7:fcab]:9");
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->String(), "[fd52:4c59::11bd:dbba:55c7:fcab]:9");
  // Relay addresses are parsed by the bind itself with their port kept; only other texts reach the
  // lower layer's parser.
  EXPECT_EQ(inner->Parses(), asked);
  ASSERT_TRUE(relay->ParseEndpoint("192.0.2.1:51820"));
  EXPECT_EQ(inner->Parses(), asked + 1);

  // The port of a relay address is not looked at.
  ASSERT_TRUE(Send(datagram(148, 7), "[fd52:4c59::11bd:dbba:55c7:fcab]:9"));
  clock.Advance(kRelayFlushInterval);
  // The frame arrives at the peer engaged above although that send used port 9 and not 51820.
  EXPECT_TRUE(Far()->Next());
}

}  // namespace
}  // namespace bindstack
