// The session of QorConnection and its service operations: version,
// statistics, flush, compaction, the dedupe cache, the integrity check, log
// files, events and what is not offered remotely.

#include "clients/remote/QorConnection.h"

#include "clients/remote/ConnectionSlot.h"
#include "clients/remote/LogFileDescriptionsParser.h"
#include "clients/remote/RemoteExchange.h"
#include "clients/remote/ReplyShapes.h"
#include "clients/remote/RequestFields.h"
#include "clients/remote/SaturatingArithmetic.h"
#include "server/remoting/client/RemoteClient.h"
#include "server/remoting/wire/IntegrityCheckProgressReply.h"
#include "server/remoting/wire/ListEventsRequest.h"
#include "server/remoting/wire/MigrateDedupeCacheRequest.h"
#include "server/remoting/wire/RemoteOperationType.h"

#include <array>
#include <cstring>
#include <limits>
#include <string>

namespace QorRemoteClientCommon {

namespace Wire = QorRemoteCommon::OverNetworkStructures;
using QorRemoteCommon::Remoting::RemoteClient;

namespace {

// The longest log-file list a server answers with, as JSON text: tens of
// thousands of files.
constexpr uint64_t ConnectionMaxLogListBytes = 64ull << 20;
// The longest name of a saved log file (the server takes names this long).
constexpr uint64_t ConnectionMaxSavedNameBytes = 4095;

}  // namespace

// Opens the session whose id each request below carries. No frame surrounds this call, so a
// failure to connect leaves as an exception; no object exists then, and the destructor does not
// run.
QorConnection::QorConnection(const char* host, int port, uint32_t connectionsCount)
    : sessionId_(RemoteClient::CreateConnection(host, port, connectionsCount, Wire::RemoteClientServiceId)) {}

// For a connection filed in ConnectionRegistry this runs when the last shared_ptr goes, which may
// be on the thread of a StopInstance that was still under way when Disconnect removed the handle.
// The session therefore stays open until that call is through.
QorConnection::~QorConnection() {
  try {
    RemoteClient::CloseConnection(sessionId_);
  } catch (...) {
    // Closing only hands sockets back; a destructor lets nothing out.
  }
}

// Unlike the operations below, this one runs in no frame and returns nothing: an exception from
// the exchange passes to the caller, which needs a frame of its own, and the code the exchange
// returns is not handed on.
void QorConnection::StopInstance() {
  const RequestBuilder request(sessionId_, Wire::StopInstance);
  RemoteExchange(request);
}

// The pattern of the simple queries: build the request, pass the size of the expected record as
// the payload limit, and let the callback read the reply. The frame turns whatever is thrown on
// the way into a code, so the caller sees only the return value.
uint64_t QorConnection::GetServiceVersion(QorDataStructs::ServiceVersion& version) {
  return RunConnectionSlot("GetServiceVersion", [&] {
    const RequestBuilder request(sessionId_, Wire::GetServiceVersion);
    return RemoteExchange(request, sizeof(version), [&](ReplyReader& reader) {
      ReceiveOnSuccess(reader, &version, sizeof(version),
                       "payloadBuffer.size() == sizeof(QorDataStructs::ServiceVersion)");
    });
  });
}

uint64_t QorConnection::GetServiceInfo(QorDataStructs::ServiceInfo& info) {
  return RunConnectionSlot("GetServiceInfo", [&] {
    const RequestBuilder request(sessionId_, Wire::GetServiceInfo);
    return RemoteExchange(request, sizeof(info), [&](ReplyReader& reader) {
      ReceiveOnSuccess(reader, &info, sizeof(info), "payloadBuffer.size() == sizeof(QorDataStructs::ServiceInfo)");
    });
  });
}

uint64_t QorConnection::GetStatistics(QorMisc::StatisticsSnapshot& statistics, QorMisc::SpaceInfo& spaceInfo) {
  return RunConnectionSlot("GetStatistics", [&] {
    const RequestBuilder request(sessionId_, Wire::GetStatistics);
    constexpr uint64_t size = sizeof(statistics) + sizeof(spaceInfo);
    return RemoteExchange(request, size, [&](ReplyReader& reader) {
      // Two shapes pass: both records at their exact joint size, whatever the status, or an empty
      // payload with a failed status. A successful reply without payload is refused, as the caller
      // would otherwise take its old values for fresh ones.
      constexpr const char* condition = "payloadBuffer.size() == sizeof(StatisticsSnapshot) + sizeof(SpaceInfo)";
      // Both records or neither: nothing is copied before the size is known.
      ReplyReader::Require(reader.PayloadSize() == size || (reader.PayloadSize() == 0 && !reader.Succeeded()),
                           condition);
      // A failed reply ends here, even one that carries both records, so the caller's two
      // structures keep what they held.
      if (!reader.Succeeded()) return reader.SkipRest();
      // The statistics come first in the payload and the space info follows directly; the reads
      // must keep that order, as nothing in the bytes tells one record from the other.
      reader.ReceiveValue(statistics);
      reader.ReceiveValue(spaceInfo);
      // Callers read the host name and the addresses as terminated strings,
      // the last address ending the record: one that fills its field (which
      // no sound server sends) is cut to end within it.
      statistics.HostName[sizeof(statistics.HostName) - 1] = '\0';
      // The reference matters: it makes the cut land in the caller's record, and it keeps the
      // array type, so that sizeof gives the length of the field and not that of a pointer.
      for (auto& address : statistics.Addresses) address[sizeof(address) - 1] = '\0';
    });
  });
}

uint64_t QorConnection::Flush(const WriteSession& session, QorDataStructs::WriteSessionStats& statistics,
                              int32_t finalize) {
  return RunConnectionSlot("Flush", [&] {
    RequestBuilder request(sessionId_, Wire::Flush);
    request.AddRecord<Wire::IoRequestHeader>() = RecordsRequestHeader(0, 0, 0, session.Id, 1);
    // One byte travels, so the value has to lie within 0 to 255 to arrive unchanged: 1 is sent as
    // 1, while 256 would be sent as 0. The byte follows the header, and the order of the two calls
    // is the layout of the request.
    request.AddRecord<uint8_t>() = static_cast<uint8_t>(finalize);
    return RemoteExchange(request, sizeof(statistics), [&](ReplyReader& reader) {
      ReceiveOnSuccess(reader, &statistics, sizeof(statistics),
                       "payloadBuffer.size() == sizeof(QorDataStructs::WriteSessionStats)");
    });
  });
}

uint64_t QorConnection::ForceCompaction() {
  return RunConnectionSlot("ForceCompaction", [&] {
    RequestBuilder request(sessionId_, Wire::ForceCompaction);
    // The same header as in Flush, but with a zeroed id, as compaction belongs to no write
    // session.
    request.AddRecord<Wire::IoRequestHeader>() = RecordsRequestHeader(0, 0, 0, QorDataStructs::Uuid{}, 1);
    return RemoteExchange(request);
  });
}

uint64_t QorConnection::MigrateDedupeCache(const QorDataStructs::DedupeCacheMigrationRequest& migration) {
  return RunConnectionSlot("MigrateDedupeCache", [&] {
    // The caller's 66,008 bytes and the wire record's unused tail; nothing
    // beyond the caller's record is read.
    RequestBuilder request(sessionId_, Wire::MigrateDedupeCache);
    request.AddArray(&migration, 1);
    // Adds the tail by its size alone, which brings the request to the full length of the wire
    // record. It has to come after the caller's bytes.
    request.AddRecord<std::array<uint8_t, Wire::MigrateDedupeCacheRequest::UnusedTailSize>>();
    return RemoteExchange(request);
  });
}

uint64_t QorConnection::PersistDedupeCache() {
  return RunConnectionSlot("PersistDedupeCache", [&] {
    const RequestBuilder request(sessionId_, Wire::PersistDedupeCache);
    return RemoteExchange(request);
  });
}

// The size is sent as given, with no range check on this side; a refusal shows only in the
// returned code. How far the resize has come is asked for separately, through
// GetResizeDedupeCacheProgress.
uint64_t QorConnection::StartResizingBuiltInDedupeCache(uint64_t newSize) {
  return RunConnectionSlot("StartResizingBuiltInDedupeCache", [&] {
    RequestBuilder request(sessionId_, Wire::StartResizingBuiltInDedupeCache);
    request.AddRecord<uint64_t>() = newSize;
    return RemoteExchange(request);
  });
}

uint64_t QorConnection::GetResizeDedupeCacheProgress(ResizeProgress& progress) {
  return RunConnectionSlot("GetResizeDedupeCacheProgress", [&] {
    const RequestBuilder request(sessionId_, Wire::GetResizeDedupeCacheProgress);
    return RemoteExchange(request, sizeof(progress), [&](ReplyReader& reader) {
      ResizeProgress received{};
      if (HasFixedPayload(reader, sizeof(received))) reader.ReceiveValue(received);
      // The record is read into a local first, so a failed reply leaves the caller's progress as
      // it was, even if it carried a record.
      if (reader.Succeeded()) progress = received;
    });
  });
}

uint64_t QorConnection::GetDedupeCacheProperties(QorDataStructs::DedupeCacheProperties& properties) {
  return RunConnectionSlot("GetDedupeCacheProperties", [&] {
    const RequestBuilder request(sessionId_, Wire::GetDedupeCacheProperties);
    return RemoteExchange(request, sizeof(properties), [&](ReplyReader& reader) {
      QorDataStructs::DedupeCacheProperties received{};
      if (HasFixedPayload(reader, sizeof(received))) reader.ReceiveValue(received);
      // Assigned whatever the status, unlike the resize progress above: when no record was read,
      // the caller gets zeroed properties instead of its old ones. Only an exception before this
      // line leaves them unchanged.
      properties = received;
    });
  });
}

uint64_t QorConnection::StartIntegrityCheck() {
  return RunConnectionSlot("StartIntegrityCheck", [&] {
    const RequestBuilder request(sessionId_, Wire::StartIntegrityCheck);
    return RemoteExchange(request);
  });
}

uint64_t QorConnection::GetIntegrityCheckProgress(uint64_t& total, uint64_t& done, uint8_t& finished,
                                                  int32_t& result) {
  return RunConnectionSlot("GetIntegrityCheckProgress", [&] {
    const RequestBuilder request(sessionId_, Wire::GetIntegrityCheckProgress);
    return RemoteExchange(request, sizeof(Wire::IntegrityCheckProgressReply), [&](ReplyReader& reader) {
      // Received whole before any of the four outputs is set, so a read that throws changes none
      // of them. They are then written without regard to the status, so callers must check the
      // returned code before using them.
      Wire::IntegrityCheckProgressReply progress;
      if (HasFixedPayload(reader, sizeof(progress))) reader.ReceiveValue(progress);
      total = progress.Total;
      done = progress.Checked;
      finished = progress.Finished;
      result = progress.ResultFlags;
    });
  });
}

uint64_t QorConnection::HandleConnectionFinished(const QorDataStructs::Uuid&) {
  // A remote client never ends a server-side connection through the API.
  return QorDataStructs::QorNoError;
}

uint64_t QorConnection::GetLogFilesDescriptionsList(std::vector<QorDataStructs::LogFileDescription>& descriptions) {
  return RunConnectionSlot("GetLogFilesDescriptionsList", [&] {
    const RequestBuilder request(sessionId_, Wire::GetLogFilesDescriptionsList);
    std::vector<char> text;
    const uint64_t status = RemoteExchange(request, ConnectionMaxLogListBytes, [&](ReplyReader& reader) {
      if (!reader.Succeeded()) return reader.SkipRest();
      reader.ReceiveAppended(text, reader.PayloadSize());
    });
    // Parsed once the socket is back: a list that does not parse is the
    // server's answer, not a broken stream.
    if (status == QorDataStructs::QorNoError) {
      // The text must be an array even when there are no files: "[]" gives an empty list, while an
      // empty payload does not parse and ends as code 108 through the frame. The assignment
      // happens after parsing, so a refused text leaves the caller's list alone.
      descriptions = ParseLogFileDescriptions(std::string_view(text.data(), text.size()));
    }
    // For any other status the text stayed empty and the caller's list is untouched.
    return status;
  });
}

uint64_t QorConnection::SaveLogFileToDedupedFile(const std::string& logFileName, std::string& dedupedFileName) {
  return RunConnectionSlot("SaveLogFileToDedupedFile", [&] {
    RequestBuilder request(sessionId_, Wire::SaveLogFileToDedupedFile);
    // The name goes out as bare bytes, without a terminator or a length field of its own.
    request.AddArray(logFileName.data(), logFileName.size());
    return RemoteExchange(request, ConnectionMaxSavedNameBytes, [&](ReplyReader& reader) {
      if (!reader.Succeeded()) return reader.SkipRest();
      std::vector<char> name;
      reader.ReceiveAppended(name, reader.PayloadSize());
      // The length comes from the payload, not from a terminator, so an empty payload gives an
      // empty name. A failed reply returned earlier and leaves the caller's string as it was.
      dedupedFileName.assign(name.data(), name.size());
    });
  });
}

uint64_t QorConnection::ListEvents(uint64_t after, uint64_t maxCount,
                                   std::vector<QorDataStructs::EventRecord>& events) {
  return RunConnectionSlot("ListEvents", [&] {
    RequestBuilder request(sessionId_, Wire::ListEvents);
    auto& range = request.AddRecord<Wire::ListEventsRequest>();
    range.AfterSequenceNumber = after;
    range.MaxEvents = maxCount;
    // Saturating, because maxCount is the caller's and may be huge: for 2^64-1 the product and
    // then the sum stay at 2^64-1, where plain arithmetic would wrap to a bound that has nothing
    // to do with the request.
    const uint64_t maximum = SaturatingAdd(sizeof(uint64_t), SaturatingMultiply(maxCount, sizeof(events[0])));
    // The count is judged before the size it implies (see ListDedupeFiles).
    return RemoteExchange(request, std::numeric_limits<uint64_t>::max(), [&](ReplyReader& reader) {
      if (!reader.Succeeded()) {
        // The exchange was given no real limit, so a failed reply is held to one here, before its
        // payload is skipped.
        ReplyReader::Require(reader.PayloadSize() <= maximum, "responseHeader->PayloadSize <= maximumPayload");
        return reader.SkipRest();
      }
      uint64_t count = 0;
      reader.ReceiveValue(count);
      // Checked before the sizes are compared, so that a server sending too many events is
      // reported for the count, and before any room is made for the events.
      ReplyReader::Require(count <= maxCount, "eventsCount <= maxCount");
      // The count has already been taken off, so exactly the events must remain: none for a count
      // of 0, and no stray bytes after the last. Saturation keeps a huge count from wrapping round
      // to a small size that happens to match.
      ReplyReader::Require(reader.Remaining() == SaturatingMultiply(count, sizeof(events[0])),
                           "payloadBuffer.size() == sizeof(uint64_t) + eventsCount * sizeof(EventRecord)");
      // Cleared only once the reply has passed its checks, since the receive below appends. A
      // refused reply keeps the caller's old events; a stream that breaks during the receive does
      // not bring them back.
      events.clear();
      reader.ReceiveAppended(events, count);
      // Callers read the texts as terminated strings: one that fills its
      // field (which no sound server sends) is cut to end within it.
      for (auto& event : events) {
        event.Timestamp[sizeof(event.Timestamp) - 1] = '\0';
        event.Message[sizeof(event.Message) - 1] = '\0';
      }
    });
  });
}

uint64_t QorConnection::CleanupRemoteResources() {
  return RunConnectionSlot("CleanupRemoteResources", [&] {
    const RequestBuilder request(sessionId_, Wire::CleanupRemoteResources);
    return RemoteExchange(request);
  });
}

// Answered locally without asking the server. The output is not written, so only the code may be
// used.
uint64_t QorConnection::IsCleanShutdown(uint8_t&) { return QorDataStructs::QorInvalidConfiguration; }

// Refused in the same way; the pointer is never looked at, so even null is accepted.
uint64_t QorConnection::UpdateConfiguration(const char*) { return QorDataStructs::QorInvalidConfiguration; }

}  // namespace QorRemoteClientCommon
