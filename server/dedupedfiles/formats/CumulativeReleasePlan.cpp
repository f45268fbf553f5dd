/*
 * Converts a release plan to its byte image and back. Encode writes the header, then each child's
 * id and selection words; Decode reads the same layout, but first proves the counts against the
 * size it was given. Both take the word count from CrpWords, so they agree on where each child
 * starts, and both refuse more than MaxChildren children.
 */
#include "server/dedupedfiles/formats/CumulativeReleasePlan.h"

#include <bit>
#include <cstring>
#include <stdexcept>

namespace QorCore::DedupedFileIo {

static_assert(std::endian::native == std::endian::little, "the plan is a little-endian byte image");

namespace {

// Rounds up without adding to `span`, so a span near the top of the range cannot wrap. With 64-bit
// words, 128 gives 2 and 130 gives 3.
uint64_t CrpWords(uint64_t span) { return span / PositionBitmap::WordBits + (span % PositionBitmap::WordBits != 0); }

}  // namespace

std::vector<uint8_t> CumulativeReleasePlan::Encode() const {
  if (Children.size() > MaxChildren) throw std::invalid_argument("Too many children for a cumulative release plan");
  const uint64_t words = CrpWords(Span);
  // The zero fill also provides bytes 12 to 15, which are not written below and which Decode
  // requires to be zero. Two children with a span of 130 take 16 + 2 * (8 + 24) = 80 bytes.
  std::vector<uint8_t> bytes(HeaderSize + Children.size() * (8 + 8 * words), 0);
  std::memcpy(bytes.data(), &Span, 8);
  const auto count = static_cast<uint32_t>(Children.size());
  std::memcpy(bytes.data() + 8, &count, 4);
  size_t at = HeaderSize;
  for (const Child& child : Children) {
    // Must come before to_block_range, which writes as many words as the selection has: a longer
    // selection would run past `blocks`.
    if (child.Selection.size() != Span) {
      throw std::invalid_argument("A selection of a cumulative release plan is not its span");
    }
    std::memcpy(bytes.data() + at, &child.FileId, 8);
    at += 8;
    std::vector<uint64_t> blocks(static_cast<size_t>(words), 0);
    boost::to_block_range(child.Selection, blocks.begin());
    if (!blocks.empty()) std::memcpy(bytes.data() + at, blocks.data(), 8 * blocks.size());
    at += 8 * blocks.size();
  }
  return bytes;
}

CumulativeReleasePlan CumulativeReleasePlan::Decode(const uint8_t* bytes, size_t size) {
  if (size < HeaderSize) throw std::invalid_argument("Cumulative release plan shorter than its header");
  CumulativeReleasePlan plan;
  uint32_t count = 0;
  uint32_t zero = 0;
  std::memcpy(&plan.Span, bytes, 8);
  std::memcpy(&count, bytes + 8, 4);
  std::memcpy(&zero, bytes + 12, 4);
  if (count > MaxChildren || zero != 0) throw std::invalid_argument("Cumulative release plan has a malformed header");
  const uint64_t words = CrpWords(plan.Span);
  // Each child takes its id and its words: checked before anything is sized
  // by the span.
  if (count != 0) {
    if (words > (size - HeaderSize) / 8) throw std::invalid_argument("Cumulative release plan cut short");
    const uint64_t perChild = 8 + 8 * words;
    // Divides instead of multiplying, because a huge span times `count` could wrap to a plausible
    // size. Once this passes, the product below fits. For 80 bytes and two children of span 130,
    // 64 / 2 is exactly the 32 needed.
    if ((size - HeaderSize) / count < perChild) throw std::invalid_argument("Cumulative release plan cut short");
    if (size - HeaderSize != perChild * count) {
      throw std::invalid_argument("Cumulative release plan has bytes left over");
    }
  } else if (size != HeaderSize) {
    // Without children the plan is its header alone, whatever the span says.
    throw std::invalid_argument("Cumulative release plan has bytes left over");
  }
  size_t at = HeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    Child child;
    std::memcpy(&child.FileId, bytes + at, 8);
    at += 8;
    std::vector<uint64_t> blocks(static_cast<size_t>(words));
    if (!blocks.empty()) std::memcpy(blocks.data(), bytes + at, 8 * blocks.size());
    at += 8 * blocks.size();
    // Whole words are appended, so a span of 130 first gives 192 bits; bits 130 to 191 are tested
    // before the resize drops them.
    child.Selection.append(blocks.begin(), blocks.end());
    // Bits past the span must be clear: they are no position of the plan.
    for (size_t b = static_cast<size_t>(plan.Span); b < child.Selection.size(); ++b) {
      if (child.Selection.test(b)) throw std::invalid_argument("Cumulative release plan selects past its span");
    }
    // Back to exactly `Span` bits, which Encode demands and which equality with the original plan
    // depends on.
    child.Selection.resize(static_cast<size_t>(plan.Span));
    plan.Children.push_back(std::move(child));
  }
  return plan;
}

}  // namespace QorCore::DedupedFileIo
