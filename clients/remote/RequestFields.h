#pragma once
// The fields of a request that the remote connection fills from a caller's
// arguments, refused with ArgumentException (8) before anything is sent when
// they do not fit the wire.
//
// Stateless; any thread.

#include "qor/Uuid.h"
#include "server/remoting/wire/IoRequestHeader.h"

#include <cstddef>
#include <cstdint>

namespace QorRemoteClientCommon {

// The IoRequestHeader of a record request: RecordsCount `count` (at most the
// largest i32, else refused as "count"), RecordSize `option`, DedupedDataSize
// `dataSize`, no pipeline key, the client id, Dedupe `flag`, Reserved 1.
QorRemoteCommon::OverNetworkStructures::IoRequestHeader RecordsRequestHeader(uint64_t count, uint32_t option,
                                                                             uint32_t dataSize,
                                                                             const QorDataStructs::Uuid& clientId,
                                                                             uint8_t flag);

// Copies the NUL-terminated `text` with its terminator into `field`
// (`capacity` bytes, already zero); a null text or one that does not fit is
// refused as `argument`. Reads at most `capacity` bytes of `text`.
void CopyTextField(const char* text, char* field, size_t capacity, const char* argument);

}  // namespace QorRemoteClientCommon
