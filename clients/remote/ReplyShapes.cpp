/*
 * Decides which payload sizes go with which call status and reads the payload accordingly. The
 * helpers share the reader's byte budget, so what they receive or skip counts towards its final
 * check.
 */
#include "clients/remote/ReplyShapes.h"

#include "server/remoting/wire/IoRequestHeader.h"

namespace QorRemoteClientCommon {

bool HasFixedPayload(const ReplyReader& reader, uint64_t size) {
  if (reader.PayloadSize() == size) return true;
  // Reached only when the size differs. An empty payload is then accepted from a failed call,
  // while a successful one throws.
  ReplyReader::Require(reader.PayloadSize() == 0 && !reader.Succeeded(),
                       "responseHeader->PayloadSize == expectedPayloadSize");
  return false;
}

void ReceiveOnSuccess(ReplyReader& reader, void* out, uint64_t size, const char* condition) {
  if (reader.Succeeded()) {
    ReplyReader::Require(reader.PayloadSize() == size, condition);
    reader.Receive(out, size);
    return;
  }
  // The failed call's payload is still read off the socket, or the reader's Finish would refuse
  // the reply.
  ReplyReader::Require(reader.PayloadSize() == 0 || reader.PayloadSize() == size, condition);
  reader.SkipRest();
}

void ReceiveRecordsHeader(ReplyReader& reader, uint64_t count) {
  QorRemoteCommon::OverNetworkStructures::IoRequestHeader header;
  reader.ReceiveValue(header);
  // The sign is tested before the cast, as -1 would otherwise turn into a huge unsigned count.
  ReplyReader::Require(header.RecordsCount >= 0 && static_cast<uint64_t>(header.RecordsCount) == count,
                       "ioResponseHeader->RecordsCount == recordsCount");
}

void FillCodes(std::vector<QorDataStructs::QorErrorCodes>& codes, uint64_t count, uint64_t status) {
  codes.assign(static_cast<size_t>(count), static_cast<QorDataStructs::QorErrorCodes>(status));
}

}  // namespace QorRemoteClientCommon
