// Test support: the reference 9P2000.L server as a child on standard input
// and output, with a negotiated client and a session on a fresh attach.
// Everything is released in reverse order on destruction; the child is
// reaped before the destructor returns.
#ifndef CORVIN_INTERP_DOTL_TESTING_DOTLD_CHILD_H_
#define CORVIN_INTERP_DOTL_TESTING_DOTLD_CHILD_H_

#include <memory>
#include <optional>
#include <string>

#include "base/connection.h"
#include "interp/dotl/dotl_ops.h"
#include "interp/dotl/dotl_session.h"
#include "p9/client.h"
#include "transport/stdio_conn.h"
#include "transport/target.h"

namespace corvin::dotl::testing {

inline Target DotldTarget() {
  Target t;
  t.Scheme = "stdio";
  t.Cmd = std::string(CORVIN_BINARY_DIR) + "/bin/dotld";
  t.Args = {"--stdio"};
  return t;
}

class DotldChild {
 public:
  // Empty string on success, else what went wrong.
  std::string Start(const DotlOpTable* ops) {
    auto d = dialStdio(nullptr, DotldTarget());
    if (!d) return "dial: " + d.error().message();
    conn_ = std::make_shared<OwnedConnection>(std::move(*d));
    auto c = p9::Client::New(conn_, {p9::WithMessageSize(8192), p9::WithLegacyVersion(),
                                     p9::WithRequestTimeout(std::chrono::seconds(5))});
    if (!c) return "version: " + c.error().message();
    client_ = *c;
    auto root = client_->AttachAs("", p9::kNoUID);
    if (!root) return "attach: " + root.error().message();
    session_.emplace(NewSession(nullptr, client_, std::move(*root), ops));
    return "";
  }
  ~DotldChild() {
    session_.reset();
    if (client_) (void)client_->Close();
    client_.reset();
    conn_.reset();
  }

  Session& session() { return *session_; }
  p9::Client& client() { return *client_; }

 private:
  std::shared_ptr<OwnedConnection> conn_;
  std::shared_ptr<p9::Client> client_;
  std::optional<Session> session_;
};

}  // namespace corvin::dotl::testing

#endif  // CORVIN_INTERP_DOTL_TESTING_DOTLD_CHILD_H_
