// Connection: the relay protocol on one link: every message sealed by the codec and, in
// version 2, framed on its stream with the next sequence number; every message read opened
// (with recovery for a restarted peer) and, in version 2, ordered, acknowledged and skipped as
// the sequence tables say. send() may be called from any thread and is serialised by the
// connection's write lock (sealing and numbering happen under it, so counters and sequence
// numbers go out in order); onMessage() runs on the link's I/O thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "relay/codec.h"
#include "relay/frames.h"
#include "relay/link.h"
#include "relay/sequence.h"

namespace wendloft::relay {

class Connection {
 public:
  // Hands one opened message to the session; false when the stream's queue is full (the
  // session then calls resumeReading() on the link once there is room, and the same message
  // is handed over again).
  using Deliver = std::function<bool(const std::string& stream, std::string& plaintext)>;

  // The codec and the tables belong to the relay task and outlive every connection; shared,
  // because a session's workers may still answer after the task has ended.
  Connection(std::shared_ptr<Link> link, std::shared_ptr<secure::Codec> codec,
             std::shared_ptr<SequenceTables> tables, int version, std::string sessionId,
             std::string connectionId);

  void setDeliver(Deliver deliver) { deliver_ = std::move(deliver); }
  // Version 2: the "resume" frame that starts every connection; a failed write ends it.
  void sendResume();
  // Seals `json` and queues it (framed on its stream in version 2); `done` gets the result of
  // the write. Throws when sealing fails.
  void send(std::string_view json, Link::Done done) WL_EXCLUDES(writeMu_);
  // Takes one message read from the relay (the link's OnMessage).
  bool onMessage(std::string& text);

  Link& link() { return *link_; }
  int version() const { return version_; }
  const std::string& connectionId() const { return connectionId_; }

 private:
  // A message opened but not yet taken by a full stream queue; offered again first.
  struct Parked {
    std::string stream;
    std::string plaintext;
    std::uint64_t seq = 0;  // recorded and acknowledged once delivered (0: nothing)
  };

  bool onV1(std::string_view text);
  bool onV2(std::string_view text);
  bool onData(V2Frame& frame);
  // Opens an envelope given as JSON; nothing when it cannot be opened (the reason in `error`).
  // Throws std::invalid_argument when it is not an envelope at all.
  std::optional<std::string> open(const secure::Envelope& envelope, std::string& error);
  bool offer(Parked parked);
  void sendAck(const std::string& stream, std::uint64_t seq);
  void sendControl(V2Frame frame, Link::Done done) WL_EXCLUDES(writeMu_);
  V2Frame frameHead(std::string type) const;

  // Constant after construction.
  const std::shared_ptr<Link> link_;
  const std::shared_ptr<secure::Codec> codec_;
  const std::shared_ptr<SequenceTables> tables_;
  const int version_;
  const std::string sessionId_;
  const std::string connectionId_;
  Deliver deliver_;

  Mutex writeMu_;  // held while sealing, numbering and queueing one message
  // Touched only on the I/O thread.
  std::optional<Parked> parked_;
  std::set<std::string> streams_;  // incoming streams delivered on (each has a worker)
};

}  // namespace wendloft::relay
