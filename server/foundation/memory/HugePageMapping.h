#pragma once
// Anonymous memory for large buffers that live a while (request payloads,
// gathered batches, cloud block buffers): mapped in whole huge pages from a
// huge-page boundary, with the kernel asked to back it with huge pages, so
// that filling it costs a few page faults instead of one per 4 KiB. That is a
// hint only: without huge pages the memory is faulted in page by page.
// Nothing is populated ahead: only what is touched becomes resident.
//
// Errors: MapHugePages throws std::bad_alloc when the memory cannot be
// mapped or the length does not fit; UnmapHugePages never throws.
// Thread safety: stateless; any thread.

#include <cstdint>

namespace QorMisc {

inline constexpr uint64_t HugePageBytes = 2 * 1024 * 1024;

// `bytes` raised to whole huge pages: the length MapHugePages maps.
constexpr uint64_t HugePageLength(uint64_t bytes) { return (bytes + HugePageBytes - 1) / HugePageBytes * HugePageBytes; }

// Maps HugePageLength(bytes) bytes, readable and writable, starting on a
// huge-page boundary. `noReserve`: no swap space is set aside for them.
void* MapHugePages(uint64_t bytes, bool noReserve = false);

// Unmaps what MapHugePages(bytes) returned; null does nothing.
void UnmapHugePages(void* memory, uint64_t bytes) noexcept;

}  // namespace QorMisc
