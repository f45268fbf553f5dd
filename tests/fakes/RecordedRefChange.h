#pragma once
// One reference change as a fake ref-count service received it.

#include "qor/QorRecordId.h"

#include <vector>

namespace QorTest {

struct RecordedRefChange {
  std::vector<QorDataStructs::QorRecordId> Ids;
  // Record keys came along.
  bool WithKeys = false;
  // The inline service's no-keys flag (always false for ref-count logs).
  bool NoKeys = false;
};

}  // namespace QorTest
