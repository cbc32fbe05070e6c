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
//
// A full in-order queue slows the thread that fills it: the packet
// interface's reader (outbound) and the receive threads (inbound) wait for
// the deliverer to take finished packets off the head (PushWaiting) rather
// than drop the packet, so the TCP/IP stack keeps the segment in its own
// send buffer and the datagrams wait in the socket's. A receive thread
// waits only for a datagram it has authenticated itself: it serves every
// peer, and a flood of forged datagrams in one peer's name must not hold it
// (receive.cc). Every other thread still drops when full: the crypto
// workers are the ones who make room.
//
// The pool keeps a bounded number of elements, each with a buffer of the
// size a full packet needs; a larger buffer (a jumbo datagram's) is given
// back when its element returns, so a burst of large datagrams does not stay
// resident.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "wireguard/bind.h"
#include "wireguard/constants.h"

namespace wireguard {

class Peer;
class Keypair;

struct Element {
  // Room for the transport header before the packet and for padding and the
  // tag after it.
  std::vector<uint8_t> buf;
  size_t offset = 0;      // where the packet or datagram starts in buf
  size_t size = 0;        // its length
  size_t plain_size = 0;  // the packet's length before sealing (0: a keep-alive)
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> keypair;
  uint64_t counter = 0;
  Endpoint endpoint;  // inbound: the datagram's source
  bool outbound = false;
  // A suspect peer's datagram: opened only when no other work waits.
  bool low_priority = false;
  bool done = false;  // guarded by the ordered queue's lock
  bool ok = false;

  uint8_t* data() { return buf.data() + offset; }
};

class ElementPool {
 public:
  // keep: how many free elements are kept; buffer_size: the buffer
  // capacity each new element starts with and the most a kept one retains.
  ElementPool(size_t keep, size_t buffer_size) : keep_(keep), buffer_size_(buffer_size) {}
  std::unique_ptr<Element> Get();
  void Put(std::unique_ptr<Element> e);
  // The buffer bytes the free elements hold.
  size_t RetainedBytes();

 private:
  const size_t keep_;
  const size_t buffer_size_;
  std::mutex mu_;  // guards free_
  std::vector<std::unique_ptr<Element>> free_;
};

// The shared queue the crypto workers take from. Push blocks while full;
// after Close, Push refuses and Pop drains what is left, then returns null.
// Elements marked low_priority wait in a lane of their own that a worker
// takes from, one element at a time, only when the main lane is empty: the
// datagrams of a peer under a flood of forgeries use only the workers' idle
// time.
class CryptoQueue {
 public:
  // workers: how many threads take from the queue.
  CryptoQueue(size_t cap, int workers) : cap_(cap), workers_(workers) {}
  // Waits for room when wait is set, else fails at once when full. Crypto
  // workers must never wait here: they are the ones who make room.
  bool Push(Element* e, bool wait);
  // Pushes es in order under one lock; returns how many were taken (the
  // rest were refused: closed, or full without wait).
  size_t PushAll(std::span<Element* const> es, bool wait);
  // Takes up to max elements into out; blocks until there is one. Returns 0
  // once closed and drained. A worker that runs dry spins a moment before
  // it sleeps, so a steady stream of packets does not pay a wake-up each.
  size_t PopSome(Element** out, size_t max);
  void Close();

 private:
  // Wakes a sleeping worker only when the queue holds more than the awake
  // ones can take at once (with mu_ held).
  void WakeLocked();

  // Elements in both lanes (with mu_ held).
  size_t CountLocked() const { return q_.size() + low_.size(); }

  const size_t cap_;
  const int workers_;
  std::atomic<size_t> size_{0};  // CountLocked(), readable without the lock
  std::mutex mu_;                // guards q_, low_, closed_ and sleepers_
  int sleepers_ = 0;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<Element*> q_;
  std::deque<Element*> low_;
  bool closed_ = false;
};

class OrderedQueue {
 public:
  // Appends e; false when the queue holds limit elements or more.
  bool Push(Element* e, size_t limit = kPeerQueueLimit);
  // How many elements the queue holds, read without the lock (a moment
  // old by the time the caller looks at it).
  size_t Size() const { return size_.load(std::memory_order_relaxed); }
  // Appends e, waiting for room while go_on (and also_go_on, when given)
  // holds; false (e not queued) once one is cleared while full. Whoever
  // clears one calls WakeWaiters after. Holds no lock of the caller's while
  // waiting.
  bool PushWaiting(Element* e, const std::atomic<bool>& go_on,
                   const std::atomic<bool>* also_go_on = nullptr);
  // Ends the wait of a PushWaiting whose go_on was cleared.
  void WakeWaiters();
  // Marks e finished. When no other thread is delivering, returns the
  // finished head of the queue (in order) and makes the caller the
  // deliverer, who must call Next until it returns an empty batch.
  std::vector<Element*> Finish(Element* e);
  std::vector<Element*> Next();

 private:
  std::vector<Element*> TakeHeadLocked();

  std::mutex mu_;  // guards q_, delivering_, waiters_ and the done flags of queued elements
  std::condition_variable not_full_;
  std::deque<Element*> q_;
  std::atomic<size_t> size_{0};  // q_.size()
  bool delivering_ = false;
  int waiters_ = 0;  // threads in PushWaiting waiting for room
};

}  // namespace wireguard
