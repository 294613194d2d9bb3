// The 9P2000.L client core: version negotiation, tag and fid number spaces,
// framing, and matching each reply to the request that waits for it.
//
// There is no receive thread. Whichever caller waits for a reply takes the
// reader token, reads and dispatches exactly one frame for everybody, and
// gives the token back; a caller whose reply someone else delivered returns
// at once. Locks: send_mu_ only while one frame is written; mu_ guards the
// pending map and the token and is never held while the connection is read
// or written, nor together with send_mu_.
//
// Failures (the texts are in p9/errors.h):
//   write fails                          "send: socket error: ..." for that request
//   read fails, frame size below 7, over 4 MiB or over the message size,
//   body not in within a second          "wait: socket error: ..." for every request in flight
//   reply on a tag nobody waits for      "wait: unexpected tag in response", every request
//   reply of another type                "wait: unexpected message type: got %d, want %d", every request
//   body short, not UTF-8, trailing bytes "wait: buffer contained no valid message", every request
//   Rlerror                              its Errno, unwrapped, that request only
// A connection error does not retire the client: the next request tries the
// same connection again. A body that did not arrive in time leaves the
// stream out of step, so from then on every request fails with that error.
//
// Every request carries a deadline (WithRequestTimeout, 30 s unless given).
// A waiter whose deadline passes gives up with "wait: i/o timeout"; its tag
// stays reserved until the late reply arrives and is dropped, so a late
// answer is never mistaken for a stray one. A reader blocked on a
// connection without read deadlines (pipes) is released by Close.
//
// Thread rules: any number of threads may call SendRecv, AttachAs and the
// file operations at once. Close may be called from any thread.
#ifndef CORVIN_P9_CLIENT_H_
#define CORVIN_P9_CLIENT_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/connection.h"
#include "base/error.h"
#include "p9/messages.h"
#include "p9/pool.h"
#include "p9/types.h"

namespace corvin::p9 {

class File;
class ClientFile;
class Client;

// A frame larger than this is refused whatever the message size.
inline constexpr uint32_t kMaxFrameSize = 4 * 1024 * 1024;
inline constexpr uint32_t kDefaultMessageSize = 65536;
inline constexpr uint32_t kDefaultVersion = 7;

using ClientOption = std::function<Status(Client&)>;

// Fails with "message too large for fixed buffer: size is m, limit is 153"
// when m leaves no room for the largest fixed body.
ClientOption WithMessageSize(uint32_t m);
// Offers only plain "9P2000.L".
ClientOption WithLegacyVersion();
ClientOption WithRequestTimeout(Clock::duration d);
// Narrows the tag and fid spaces to [1, tag_limit) and [1, fid_limit), so
// that running out can be shown without 65534 requests in flight.
ClientOption WithNumberLimits(uint16_t tag_limit, uint32_t fid_limit);

struct ParsedVersion {
  std::string base;
  uint32_t number = 0;
  bool ok = false;
};

// "9P2000", "9P2000.L", "9P2000.u" with number 0; "9P2000.L.Google.<n>"
// with n (decimal, 32 bits) as base "9P2000.L". Anything else is not ok.
ParsedVersion ParseVersion(std::string_view text);
// "9P2000.L" for 0, else "9P2000.L.Google.<v>".
std::string VersionString(uint32_t v);
// The data chunk per request for a message size: m - 153, rounded down to
// a multiple of 512 when that is above 512.
uint32_t PayloadSizeFor(uint32_t message_size);

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Builds the client and negotiates the version before returning.
  static Result<std::shared_ptr<Client>> New(std::shared_ptr<Connection> conn,
                                             std::vector<ClientOption> options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Tattach with a new fid, no authentication, an empty user name.
  Result<std::unique_ptr<File>> AttachAs(std::string_view attach_name, UID uid);
  // Closes the connection; waiting requests fail when their reader sees it.
  Status Close();

  uint32_t messageSize() const { return message_size_; }
  uint32_t payloadSize() const { return payload_size_; }
  // 0 for plain "9P2000.L", N for "9P2000.L.Google.N".
  uint32_t version() const { return version_; }

  // One request and its reply. reply is filled on success; an Rlerror
  // comes back as its Errno.
  Status SendRecv(const Message& request, Message& reply);

  Pool& fids() { return *fid_pool_; }
  std::unique_ptr<ClientFile> NewFile(Fid fid);

 private:
  struct Pending;
  enum class Turn { kHandled, kIdle };

  explicit Client(std::shared_ptr<Connection> conn);
  Status Negotiate();
  Status Exchange(Tag tag, const Message& request, Message& reply, bool release_tag);
  Status Send(Tag tag, const Message& m);
  Status WaitAndRecv(const std::shared_ptr<Pending>& p, Clock::time_point deadline);
  Turn HandleOne(Clock::time_point deadline);
  // Reads the rest of the frame into pieces within a second.
  Status ReadBody(std::span<const std::span<uint8_t>> pieces);
  void Discard(size_t n);
  void FailAll(const Error& e);
  void ReleaseTag(Tag tag);

  std::shared_ptr<Connection> conn_;
  std::unique_ptr<Pool> tag_pool_ = std::make_unique<Pool>(1, 0xFFFF);
  std::unique_ptr<Pool> fid_pool_ = std::make_unique<Pool>(1, 0xFFFFFFFF);
  uint32_t message_size_ = kDefaultMessageSize;
  uint32_t payload_size_ = 0;
  uint32_t version_ = kDefaultVersion;
  Clock::duration request_timeout_ = std::chrono::seconds(30);

  std::mutex send_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<Tag, std::shared_ptr<Pending>> pending_;
  bool reading_ = false;  // the reader token
  // Set once a frame was cut short: the stream is out of step for good.
  std::optional<Error> broken_;
  // A body read on a connection without read deadlines that outlived its
  // second; joined after the connection is closed.
  std::thread stray_reader_;

  friend ClientOption WithMessageSize(uint32_t);
  friend ClientOption WithLegacyVersion();
  friend ClientOption WithRequestTimeout(Clock::duration);
  friend ClientOption WithNumberLimits(uint16_t, uint32_t);
};

}  // namespace corvin::p9

#endif  // CORVIN_P9_CLIENT_H_
