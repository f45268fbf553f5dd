// The note a deduped file's move leaves while it runs: its layout (what a
// torn or damaged note reads as) and how a start settles the side files of a
// move it cut short.

#include "server/dedupedfiles/formats/MoveNote.h"
#include "server/dedupedfiles/tests/DedupedFilesTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace MoveNoteTestNames {

using namespace QorDedupedFilesTest;
using QorCore::DedupedFileIo::MoveNote;

TEST(MoveNoteTest, ANoteReadsBackWholeAndNothingElseReadsAsOne) {
  const MoveNote note{"d\\alpha", ".stortmp\\unlink-alpha-0f"};
  const std::vector<uint8_t> bytes = note.Encode();
  ASSERT_EQ(bytes.size(), MoveNote::HeaderSize + note.From.size() + note.To.size());
  EXPECT_EQ(MoveNote::Decode(bytes.data(), bytes.size()), note);
  // Cut short anywhere, or any byte changed: no note (a crash before it was
  // durable guarded no move).
  for (size_t size = 0; size < bytes.size(); ++size) {
    EXPECT_FALSE(MoveNote::Decode(bytes.data(), size).has_value()) << size;
  }
  std::vector<uint8_t> longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(MoveNote::Decode(longer.data(), longer.size()).has_value());
  for (size_t at = 0; at < bytes.size(); ++at) {
    std::vector<uint8_t> damaged = bytes;
    damaged[at] ^= 0x01;
    EXPECT_FALSE(MoveNote::Decode(damaged.data(), damaged.size()).has_value()) << at;
  }
  // Sizes that claim more than the note holds, or wrap when added.
  for (const auto& [from, to] : {std::pair<uint32_t, uint32_t>{0xFFFFFFFFu, 0xFFFFFFFFu},
                                 {0xFFFFFFFFu, 18u},
                                 {0u, 25u},
                                 {7u, 0u},
                                 {5000u, 5000u}}) {
    std::vector<uint8_t> hostile = bytes;
    std::memcpy(hostile.data() + 8, &from, 4);
    std::memcpy(hostile.data() + 12, &to, 4);
    EXPECT_FALSE(MoveNote::Decode(hostile.data(), hostile.size()).has_value()) << from << " " << to;
  }
  EXPECT_THROW(static_cast<void>(MoveNote{std::string(MoveNote::MaxNameSize + 1, 'a'), "b"}.Encode()),
               std::length_error);
  EXPECT_TRUE(MoveNote::IsNoteFileName("move-1.moving"));
  EXPECT_FALSE(MoveNote::IsNoteFileName(".moving"));
  EXPECT_FALSE(MoveNote::IsNoteFileName("unlink-a-1.custommd"));
}

// A move from "a" to "b" cut short: which of the two names hold the index
// and each side file before the start, and where each side file lies after.
TEST(MoveNoteTest, SideFilesJoinTheIndexWhereverItLies) {
  struct Case {
    const char* label;
    std::vector<std::string> before;
    std::vector<std::string> after;
    bool moved;
  };
  const Case cases[] = {
      {"moved, side files not yet",
       {"b", "a.bmp", "a.ownbmp", "a.custommd"},
       {"b", "b.bmp", "b.custommd", "b.ownbmp"},
       true},
      {"moved, one side file followed",
       {"b", "b.bmp", "a.ownbmp", "a.custommd"},
       {"b", "b.bmp", "b.custommd", "b.ownbmp"},
       true},
      // What lay under the new name before the move belonged to no file
      // there: the moved file's own metadata wins.
      {"moved over a stale metadata file", {"b", "a.custommd", "b.custommd"}, {"b", "b.custommd"}, true},
      {"moved back, side files left",
       {"a", "a.bmp", "b.ownbmp", "b.custommd"},
       {"a", "a.bmp", "a.custommd", "a.ownbmp"},
       true},
      {"not moved, a side file under both",
       {"a", "a.custommd", "b.custommd"},
       {"a", "a.custommd", "b.custommd"},
       false},
      {"whole", {"b", "b.custommd"}, {"b", "b.custommd"}, false},
      {"index under both names", {"a", "b", "a.custommd"}, {"a", "a.custommd", "b"}, false},
      {"index under neither", {"a.custommd"}, {"a.custommd"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DedupedFilesHarness harness;
    const std::filesystem::path folder = harness.PathOf("d");
    std::filesystem::create_directories(folder);
    for (const std::string& name : c.before) std::ofstream(folder / name) << name;
    const bool moved = MoveNote{"d\\a", "d\\b"}.Settle(harness.SimpleFiles(), harness.Root());
    EXPECT_EQ(moved, c.moved);
    std::vector<std::string> after;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      after.push_back(entry.path().filename().string());
    }
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, c.after);
    // The moved file's own side file, not the stale one, is what lies there.
    if (std::string(c.label) == "moved over a stale metadata file") {
      std::ifstream in(folder / "b.custommd");
      std::string text;
      in >> text;
      EXPECT_EQ(text, "a.custommd");
    }
  }
}

}  // namespace MoveNoteTestNames
