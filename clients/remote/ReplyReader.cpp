/*
 * Reads a reply under a single byte budget: the constructor takes it from the checked header, each
 * receive lowers it, and Finish demands that it has reached zero. Skipping goes through the same
 * receive, so dropped bytes count like kept ones.
 */
#include "clients/remote/ReplyReader.h"

#include "qor/QorErrorCodes.h"
#include "server/remoting/client/ExactTransfer.h"
#include "server/remoting/client/RemotingException.h"

namespace QorRemoteClientCommon {

using QorRemoteCommon::Remoting::ReceiveExactly;
using QorRemoteCommon::Remoting::RemotingException;

ReplyReader::ReplyReader(QorRemoteCommon::Remoting::RemoteContext& context, int32_t operation) : context_(context) {
  ReceiveExactly(context_.GetSocket(), &header_, sizeof(header_));
  Require(header_.ResponseHeader.IsCorrect(), "responseHeader->ResponseHeader has the response signature");
  Require(header_.Operation == operation, "responseHeader->Operation == operation");
  remaining_ = header_.PayloadSize;
}

void ReplyReader::Require(bool holds, const char* condition) {
  if (!holds) throw RemotingException(QorDataStructs::QorRemotingInvalidResponse, condition);
}

void ReplyReader::Receive(void* destination, uint64_t length) {
  // Checked before the socket is touched: asking for more than was announced would wait for bytes
  // the reply does not have. It also keeps the subtraction below from wrapping.
  Require(length <= remaining_, "length <= remainingPayload");
  ReceiveExactly(context_.GetSocket(), destination, static_cast<size_t>(length));
  remaining_ -= length;
}

void ReplyReader::Skip(uint64_t length) {
  uint8_t scratch[16384];
  while (length > 0) {
    // The scratch buffer bounds the memory whatever the length: 40000 bytes are dropped as 16384,
    // 16384 and 7232.
    const uint64_t now = std::min<uint64_t>(length, sizeof(scratch));
    Receive(scratch, now);
    length -= now;
  }
}

void ReplyReader::Finish() const { Require(remaining_ == 0, "the whole payload was read"); }

}  // namespace QorRemoteClientCommon
