// Watches the heap blocks the calling thread frees for a text: a secret built
// or copied carelessly leaves a buffer with it behind. The probe's source
// replaces the global operator new and delete, so only a test binary of its
// own links it.
#pragma once

#include <cstddef>
#include <string>

namespace velmora::testing {

// Armed on the constructing thread until destroyed; one at a time per thread.
class FreedTextProbe {
 public:
  explicit FreedTextProbe(std::string needle);
  ~FreedTextProbe();
  FreedTextProbe(const FreedTextProbe&) = delete;
  FreedTextProbe& operator=(const FreedTextProbe&) = delete;

  // Blocks freed so far that held the text.
  int hits() const { return hits_; }

 private:
  friend void note_freed(void* block, std::size_t size);
  std::string needle_;
  int hits_ = 0;
};

}  // namespace velmora::testing
