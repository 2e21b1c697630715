// The relay's artifact store for the relay double: signed grant requests
// (POST /v1/artifacts/grants, refused unless the request signature checks
// out for its route) and uploads (PUT /v1/artifacts, refused unless the
// grant's token, ids, length and digest match). Install its handler on a
// FakeRelay; any thread may script it or read what it stored.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "fake_relay.hpp"

namespace velmora::relay::fakes {

class RelayArtifactStore {
 public:
  struct Grant {
    std::string route_id, artifact_id, ciphertext_sha256, upload_token;
    std::uint64_t ciphertext_size = 0, expires_at = 0, upload_expires_at = 0;
  };
  struct Stored {
    std::string route_id, artifact_id, bytes;
  };

  // Answers the two artifact paths; every other request gets 404 "{}".
  FakeRelay::HttpHandler handler();

  // The next `count` well-signed grant requests get `reply` instead.
  void refuse_grants(int count, FakeRelay::RawReply reply);
  // Edits the JSON body of each grant before it is sent (after it is recorded).
  void set_grant_body_editor(std::function<std::string(const Grant&, std::string)> editor);
  // The next `count` valid uploads get `reply` (and are not stored).
  void refuse_uploads(int count, FakeRelay::RawReply reply);

  // Grant requests that passed the signature check, in order.
  std::vector<Grant> grants() const;
  std::vector<Stored> stored() const;
  int unauthenticated_grants() const;

 private:
  FakeRelay::RawReply grant(const FakeRelay::HttpRequest& request);
  FakeRelay::RawReply upload(const FakeRelay::HttpRequest& request);

  mutable std::mutex mutex_;
  std::vector<Grant> grants_;
  std::vector<Stored> stored_;
  std::deque<FakeRelay::RawReply> grant_refusals_, upload_refusals_;
  std::function<std::string(const Grant&, std::string)> grant_editor_;
  int unauthenticated_ = 0;
};

}  // namespace velmora::relay::fakes
