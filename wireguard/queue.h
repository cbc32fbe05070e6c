// The device's packet pipeline: the element a packet travels in, the pool
// that recycles elements, the crypto worker queue, and a peer's in-order
// queue.
//
// Encryption and decryption run on a small pool of workers in any order;
// each element also sits in its peer's OrderedQueue (outbound or inbound),
// and whichever worker finishes an element delivers every finished element
// at the head of that queue, one worker per queue at a time, so one peer's
// packets leave (to the bind) or arrive (at the packet interface) in the
// order they were queued. No lock is held while delivering.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "wireguard/address.h"
#include "wireguard/constants.h"

namespace wireguard {

class Peer;
class Keypair;

struct Element {
  // Room for the transport header before the packet and for padding and the
  // tag after it.
  std::vector<uint8_t> buf;
  size_t offset = 0;  // where the packet or datagram starts in buf
  size_t size = 0;    // its length
  size_t plain_size = 0;  // the packet's length before sealing (0: a keep-alive)
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> keypair;
  uint64_t counter = 0;
  Endpoint endpoint;  // inbound: the datagram's source
  bool outbound = false;
  bool done = false;  // guarded by the ordered queue's lock
  bool ok = false;

  uint8_t* data() { return buf.data() + offset; }
};

class ElementPool {
 public:
  explicit ElementPool(size_t keep = 4096) : keep_(keep) {}
  std::unique_ptr<Element> Get();
  void Put(std::unique_ptr<Element> e);

 private:
  const size_t keep_;
  std::mutex mu_;  // guards free_
  std::vector<std::unique_ptr<Element>> free_;
};

// The shared queue the crypto workers take from. Push blocks while full;
// after Close, Push refuses and Pop drains what is left, then returns null.
class CryptoQueue {
 public:
  explicit CryptoQueue(size_t cap) : cap_(cap) {}
  // Waits for room when wait is set, else fails at once when full. Crypto
  // workers never wait here: they are the ones who make room.
  bool Push(Element* e, bool wait);
  Element* Pop();
  void Close();

 private:
  const size_t cap_;
  std::mutex mu_;  // guards q_ and closed_
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<Element*> q_;
  bool closed_ = false;
};

class OrderedQueue {
 public:
  // Appends e; false when the queue holds kPeerQueueLimit elements.
  bool Push(Element* e);
  // Marks e finished. When no other thread is delivering, returns the
  // finished head of the queue (in order) and makes the caller the
  // deliverer, who must call Next until it returns an empty batch.
  std::vector<Element*> Finish(Element* e);
  std::vector<Element*> Next();

 private:
  std::vector<Element*> TakeHeadLocked();

  std::mutex mu_;  // guards q_, delivering_ and the done flags of queued elements
  std::deque<Element*> q_;
  bool delivering_ = false;
};

// Marks the calling thread as a crypto worker: it never waits for room in
// the crypto queue (it is one of the threads that make room).
void MarkCryptoWorkerThread();

}  // namespace wireguard
