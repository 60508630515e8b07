// The sync of one signed-in participant: its identity and organisations, and its send loop.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "auth/manager.h"
#include "base/cancel.h"
#include "base/wake.h"
#include "replica/batch.h"
#include "syncer/client.h"

namespace kavro::syncer {

class Engine;

class Runner {
 public:
  Runner(Engine& engine, replica::Principal principal, auth::Session session, Client client,
         base::Cancel cancel)
      : e_(engine),
        p_(std::move(principal)),
        session_(std::move(session)),
        client_(std::move(client)),
        cancel_(std::move(cancel)) {}
  ~Runner() { StopAndWait(); }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Start runs the runner loop on a thread of its own.
  void Start();
  // Ends the runner and waits until its threads have ended.
  void StopAndWait();
  // Wakes the send loop.
  void Kick() { send_wake_.Notify(); }
  // Refreshes identity and organisations now.
  void RefreshNow() { refresh_.Notify(); }

  const replica::Principal& principal() const { return p_; }
  const auth::Session& session() const { return session_; }
  const Client& client() const { return client_; }

 private:
  // A send's outcome for the send loop: whether a batch went out, and a pause before the next.
  struct Sent {
    bool batch = false;
    bool pause = false;
    std::chrono::milliseconds delay{0};
  };

  void Loop();
  base::Status RefreshIdentity();
  void SendLoop();
  Sent SendOne(const std::string& org);
  // The server refused the participant's token: the machine's copy is wiped first when it revoked
  // the machine; the session ends either way.
  void Refused(const base::Error& err);
  void MachineRevoked();
  void SessionEnded();
  // Wipes the organisation for this participant, rejecting its unsent entries for the
  // membership refusals, and refreshes the organisation list.
  void LeaveOrg(const std::string& org, const std::string& reason);

  Engine& e_;
  const replica::Principal p_;
  const auth::Session session_;
  const Client client_;
  const base::Cancel cancel_;
  base::Wake send_wake_;
  base::Wake refresh_;
  std::atomic<bool> ended_{false};
  std::atomic<bool> wiped_{false};
  // The send loop's: the batch limit, and the consecutive transport failures.
  int batch_limit_ = replica::kMaxBatchItems;
  int send_failures_ = 0;
  std::thread thread_;
};

}  // namespace kavro::syncer
