// The API token in the calls to the local agent server: no copy of it is
// freed unwiped. This executable replaces the global operator new and delete
// so it can look into every block the calling thread frees while a call runs
// (libcurl's own buffers are malloc'd and out of its sight); the stand-in
// server's threads are not looked at.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "agent_server_standin.hpp"
#include "velmora/local_agent/artifacts.hpp"
#include "velmora/local_agent/conversations.hpp"
#include "velmora/local_agent/local_sidecar.hpp"

namespace {

// What the calling thread looks for in the blocks it frees, and how many held it.
struct FreedBlockWatch {
  std::string_view secret;
  std::size_t found = 0;
};
thread_local FreedBlockWatch* tls_watch = nullptr;

void look_into(void* block, std::size_t size) {
  FreedBlockWatch* watch = tls_watch;
  if (!watch || !block || watch->secret.empty()) return;
  if (memmem(block, size, watch->secret.data(), watch->secret.size())) ++watch->found;
}

void* allocate(std::size_t size) noexcept { return std::malloc(size ? size : 1); }

void release(void* block, std::size_t size) noexcept {
  look_into(block, size);
  std::free(block);
}

}  // namespace

// Every form that pairs with a plain delete, so a sanitizer's own operators
// never see a block of these.
void* operator new(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { release(p, p ? malloc_usable_size(p) : 0); }
void operator delete[](void* p) noexcept { release(p, p ? malloc_usable_size(p) : 0); }
void operator delete(void* p, std::size_t size) noexcept { release(p, size); }
void operator delete[](void* p, std::size_t size) noexcept { release(p, size); }

namespace velmora::local_agent {
namespace {

using velmora::testing::AgentServerStandin;

// Counts the freed blocks that held the token while it lives.
class WatchFreedBlocks {
 public:
  explicit WatchFreedBlocks(std::string_view secret) : watch_{secret} { tls_watch = &watch_; }
  ~WatchFreedBlocks() { tls_watch = nullptr; }
  WatchFreedBlocks(const WatchFreedBlocks&) = delete;
  WatchFreedBlocks& operator=(const WatchFreedBlocks&) = delete;
  std::size_t found() const { return watch_.found; }

 private:
  FreedBlockWatch watch_;
};

TEST(LocalSidecarToken, NoCallFreesAnUnwipedCopyOfTheToken) {
  const std::string token = "tok-5d0c2a9e1f47b38c6e90d1a2b3c4d5e6";
  AgentServerStandin server(token);
  const Endpoint endpoint{server.ws_base(), token};
  ArtifactLimits limits;
  limits.max_download_bytes = 1'024;
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"GET",
       [&] {
         (void)local_sidecar_get(endpoint, {"v1", "sessions"});
       }},
      {"POST", [&] { (void)deliver_local_message(endpoint, "c1", "hello", "d1"); }},
      {"artifact listing", [&] { (void)fetch_local_artifact_list(endpoint, "s1", limits, {}); }},
      {"artifact download",
       [&] {
         (void)download_local_artifact(
             endpoint, "s1", "a.txt", limits, {}, [](const ArtifactHead&) { return success(); },
             [](std::string_view) {});
       }},
      // The bridge makes an endpoint of its own for each call.
      {"GET with an endpoint of its own",
       [&] {
         (void)local_sidecar_get(Endpoint(endpoint), {"v1", "sessions"});
       }},
  };
  for (const auto& [name, call] : calls) {
    WatchFreedBlocks watch(token);
    call();
    EXPECT_EQ(watch.found(), 0u) << name;
  }
  // Each call did carry the token.
  const auto requests = server.http_requests();
  ASSERT_EQ(requests.size(), calls.size());
  for (const auto& request : requests) EXPECT_EQ(request.token, token) << request.target;
}

}  // namespace
}  // namespace velmora::local_agent
