/*
 * Replaces the global operator new and delete so that every freed block passes through note_freed.
 * While a FreedTextProbe is live on the freeing thread, the thread_local pointer links it to those
 * hooks, and each freed block holding its text adds one hit. Constructing a probe arms it and
 * destroying it disarms it.
 */
#include "freed_text_probe.hpp"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace velmora::testing {
namespace {

thread_local FreedTextProbe* active = nullptr;

}  // namespace

FreedTextProbe::FreedTextProbe(std::string needle) : needle_(std::move(needle)) { active = this; }

FreedTextProbe::~FreedTextProbe() { active = nullptr; }

void note_freed(void* block, std::size_t size) {
  FreedTextProbe* probe = active;
  if (!probe || !block || probe->needle_.empty()) return;
  // Unsized deletes pass 0, so the whole usable block is searched, which can reach past the size
  // first asked for.
  if (size == 0) size = ::malloc_usable_size(block);
  if (::memmem(block, size, probe->needle_.data(), probe->needle_.size())) ++probe->hits_;
}

}  // namespace velmora::testing

void* operator new(std::size_t size) {
  // A zero-byte request asks for one byte, so a null result means a real failure and only then
  // throws.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept {
  velmora::testing::note_freed(p, 0);
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t size) noexcept {
  velmora::testing::note_freed(p, size);
  std::free(p);
}
void operator delete[](void* p, std::size_t size) noexcept { ::operator delete(p, size); }
