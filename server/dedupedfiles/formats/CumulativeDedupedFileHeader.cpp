/*
 * Edits the in-memory header of a cumulative file: its table of child slots, its parent name and
 * the format that tells a base from an increment. A slot is free when its first byte is NUL, and
 * ChildCount is stored beside the table, so adding and removing must change both. New names go in
 * through SetName and are compared through NameText, so bytes after the NUL take no part. The link
 * operations find their slot or check the old name before their first write, which is why a throw
 * leaves the header as it was.
 */
#include "server/dedupedfiles/formats/CumulativeDedupedFileHeader.h"

#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"

#include <algorithm>

namespace QorCore::DedupedFileIo {

namespace {

using Name = CumulativeDedupedFileHeader::Name;

bool CdfhIsFree(const Name& slot) { return slot[0] == '\0'; }

bool CdfhEquals(const Name& slot, std::string_view name) {
  // The stored text ends at its NUL or after 255 bytes. A `name` longer than 254 bytes matches
  // nothing SetName stored, because SetName cut it.
  return CumulativeDedupedFileHeader::NameText(slot) == name;
}

[[noreturn]] void CdfhNoChild(const std::string& self, std::string_view name) {
  throw QorMisc::InvalidOperationException(
      QorMisc::FormatString("Deduped file %s does not have child %s", self, std::string(name)),
      QorDataStructs::QorDedupedFileNoChild);
}

}  // namespace

void CumulativeDedupedFileHeader::SetName(Name& field, std::string_view name) {
  // Clearing first supplies the NUL and the zero padding: of a 300-byte name 254 bytes are copied
  // and the last byte stays zero.
  field.fill('\0');
  std::memcpy(field.data(), name.data(), std::min(name.size(), NameSize - 1));
}

std::vector<std::string> CumulativeDedupedFileHeader::Children() const {
  std::vector<std::string> names;
  for (const Name& slot : ChildNames) {
    // The stored count caps the result: with names in slots 0, 2 and 5 and a ChildCount of 2, slot
    // 5 is left out.
    if (names.size() >= ChildCount) break;
    if (!CdfhIsFree(slot)) names.push_back(NameText(slot));
  }
  return names;
}

bool CumulativeDedupedFileHeader::HasChild(std::string_view name) const {
  uint32_t seen = 0;
  for (const Name& slot : ChildNames) {
    if (seen >= ChildCount) return false;
    // Free slots do not raise `seen`, so a gap left by RemoveChild does not end the search early.
    if (CdfhIsFree(slot)) continue;
    if (CdfhEquals(slot, name)) return true;
    ++seen;
  }
  return false;
}

uint32_t CumulativeDedupedFileHeader::FreeSlots() const {
  return static_cast<uint32_t>(std::count_if(ChildNames.begin(), ChildNames.end(), CdfhIsFree));
}

void CumulativeDedupedFileHeader::AddChild(std::string_view name) {
  // Gaps are reused before later slots: with 0 and 2 occupied, the new name goes into 1.
  const auto slot = std::find_if(ChildNames.begin(), ChildNames.end(), CdfhIsFree);
  if (slot == ChildNames.end()) {
    throw QorMisc::InvalidOperationException("Deduped file cannot have more children",
                                             QorDataStructs::QorDedupedFileNoMoreChildren);
  }
  SetName(*slot, name);
  ++ChildCount;
}

void CumulativeDedupedFileHeader::RemoveChild(const std::string& self, std::string_view name) {
  // The free test matters for an empty `name`, which would otherwise equal the first free slot.
  // The search covers the whole table, whatever ChildCount says.
  const auto slot = std::find_if(ChildNames.begin(), ChildNames.end(),
                                 [&](const Name& candidate) { return !CdfhIsFree(candidate) && CdfhEquals(candidate, name); });
  if (slot == ChildNames.end()) CdfhNoChild(self, name);
  slot->fill('\0');
  // The guard keeps a count of 0 from wrapping to 4294967295.
  if (ChildCount > 0) --ChildCount;
}

void CumulativeDedupedFileHeader::ReplaceChildName(const std::string& self, std::string_view oldName,
                                                   std::string_view newName) {
  const auto slot = std::find_if(ChildNames.begin(), ChildNames.end(), [&](const Name& candidate) {
    return !CdfhIsFree(candidate) && CdfhEquals(candidate, oldName);
  });
  if (slot == ChildNames.end()) CdfhNoChild(self, oldName);
  // The slot and ChildCount stay the same, so the child keeps its place in Children().
  SetName(*slot, newName);
}

void CumulativeDedupedFileHeader::ReplaceParentName(const std::string& self, std::string_view oldName,
                                                    std::string_view newName) {
  if (!CdfhEquals(ParentName, oldName)) {
    throw QorMisc::InvalidOperationException(
        QorMisc::FormatString("Deduped file %s does not have parent %s, actual parent is %s", self,
                              std::string(oldName), Parent()),
        QorDataStructs::QorDedupedFileNoParent);
  }
  SetName(ParentName, newName);
}

void CumulativeDedupedFileHeader::CompactChildNames() {
  size_t next = 0;
  for (size_t i = 0; i < ChildNames.size(); ++i) {
    if (CdfhIsFree(ChildNames[i])) continue;
    // A slot already in place is skipped, since copying it onto itself and then clearing it would
    // lose the name. With slots 1 and 4 occupied, 1 moves to 0 and then 4 to 1; slot `next` is
    // free whenever it differs from `i`.
    if (i != next) {
      ChildNames[next] = ChildNames[i];
      ChildNames[i].fill('\0');
    }
    ++next;
  }
}

void CumulativeDedupedFileHeader::MakeBase() {
  ParentName.fill('\0');
  Common.IndexFileFormat = QorDataStructs::IfCumulativeBase;
}

CumulativeDedupedFileHeader CumulativeDedupedFileHeader::MakeChildHeader() const {
  // The copy carries over the block size, file size, times and file id; what follows resets only
  // the links, the owned positions, the deletion mark and the format.
  CumulativeDedupedFileHeader child = *this;
  for (Name& slot : child.ChildNames) slot.fill('\0');
  child.ChildCount = 0;
  child.Reserved = 0;
  child.Common.BlockCount = 0;
  child.Common.DeletionMark = 0;
  child.ParentName.fill('\0');
  child.Common.IndexFileFormat = QorDataStructs::IfCumulativeIncremental;
  return child;
}

}  // namespace QorCore::DedupedFileIo
