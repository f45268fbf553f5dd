#pragma once
// Forwards to tests/support/LogCapture.h for the tests that still include the
// capture from here; it goes once they include it from there.

#include "tests/support/LogCapture.h"

namespace QorTest {
using CapturedRecord = LogCapture::Record;
}  // namespace QorTest
