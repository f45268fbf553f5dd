#pragma once
// What the environment decides for the core client at initialisation:
// - QOR_CALCULATE_SHA256 present (any value, empty too): SHA-256 keys on write;
// - QOR_DETECT_COLLISIONS_ON_DEDUP present: collision detection on dedupe;
// - QOR_COMPRESSION_ALGORITHM exactly "caNone" {0, 0}, "caLzo" {1, 0},
//   "caZStd" {2, QOR_COMPRESSION_LEVEL}; absent: the record processor's
//   default; any other text (the comparison is case-sensitive): {0, 0}.
//   The level is a decimal integer after optional white space and sign, read
//   up to the first non-digit; an absent level, one without digits or one
//   outside the i32 range gives the processor's default instead.
//
// Pure apart from the lookup it is given; any thread.

#include "platform/dataprocessor/AlgorithmDescription.h"

#include <functional>

namespace QorCoreClient {

struct CoreClientSettings {
  bool CalculateSha256 = false;
  bool DetectCollisions = false;
  Compression::AlgorithmDescription Compression;
};

// Null for a variable that is not set, as getenv.
using EnvironmentLookup = std::function<const char*(const char*)>;

CoreClientSettings ReadCoreClientSettings(const EnvironmentLookup& lookup);

}  // namespace QorCoreClient
