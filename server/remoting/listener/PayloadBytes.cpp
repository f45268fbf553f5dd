#include "server/remoting/listener/PayloadBytes.h"

#include <sys/mman.h>

#include <cstdint>

namespace QorRemoteServer::Remoting {

namespace {

constexpr size_t PbHugePage = 2 * 1024 * 1024;

size_t PbMappedLength(size_t bytes) { return (bytes + PbHugePage - 1) / PbHugePage * PbHugePage; }

}  // namespace

void* MapPayloadMemory(size_t bytes) {
  if (bytes > SIZE_MAX - 2 * PbHugePage) throw std::bad_alloc();
  const size_t length = PbMappedLength(bytes);
  // One huge page more than needed, so that the block can start on a huge
  // page boundary; the slack is given back at once.
  void* mapped = ::mmap(nullptr, length + PbHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (start + PbHugePage - 1) / PbHugePage * PbHugePage;
  if (aligned > start) ::munmap(mapped, aligned - start);
  const uintptr_t end = start + length + PbHugePage;
  if (end > aligned + length) ::munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
  auto* block = reinterpret_cast<void*>(aligned);
  // A hint: without huge pages the block is faulted in page by page. Nothing
  // is populated ahead: a peer that declares much and sends little makes the
  // process use little.
  ::madvise(block, length, MADV_HUGEPAGE);
  return block;
}

void UnmapPayloadMemory(void* memory, size_t bytes) noexcept {
  if (memory != nullptr) ::munmap(memory, PbMappedLength(bytes));
}

}  // namespace QorRemoteServer::Remoting
