#pragma once
// The storage-API dispatcher of the remote storage server: turns each request
// a socket receives into one call of QorApi::IStorageApi and one reply.
//
// Every operation code has a row in a table: the payload rule (how much
// payload the operation may take, and the message of its size refusals) and
// the handler. Codes without a row (0, 16 to 30, 32, 33 and anything outside
// 1 to 76) are logged as "Got unknown operation for
// processing. Operation code is: %i", their payload drained, and refused with
// 51 "Unknown operation"; the socket keeps being served.
//
// Handlers check the payload before they read any field past what was
// received: sizes in 64-bit arithmetic from counts that are checked first (a
// record count is 0 to MaxRecordsCount), and the data of a request (a write's
// data block and the data it rebuilds to, a read's or a validation's buffer)
// at most MaxDataBytes. A refusal is RemotingException 51 with the operation's
// message, which the listener answers with a header-only reply. The storage
// call's code is the reply's Result, unchanged; every per-record array of a
// reply holds exactly the request's count (padded with zeros when the call
// left it shorter, and the per-record or per-name codes with the call's
// code, so that an item the call never reached does not read as done).
//
// File requests: a text field (path, name, value) must end with a zero byte
// inside its field, and a path that names a file-system entry must fit the
// entry's 255-byte name with its zero; else the request is refused with 51
// "Payload size mismatch". Simple-file transfers carry at most
// MaxChunksCount chunks of at most 2^32 - 1 bytes each, added in 64 bits, and
// at most MaxDataBytes in all; name lists at most MaxFileNamesCount names.
// Names reach the storage API as they were sent: confining them to the
// deduped-files root is the deduped file service's work, not the
// dispatcher's, which builds no path of its own.
//
// Caller identities: simple files get a CallerInfo with the default IPv4
// endpoint, the deduped-file creation, open and entry-lock operations one
// with the socket's endpoint, both with the request's session id, so that
// the end of the session releases what the caller left open (at the first
// of its sockets to end, and again once the last has ended); the other
// deduped-file operations get a WriteSession of the caller id and the
// socket's endpoint.
//
// StopInstance (31) answers, logs "Stop request received." and sends SIGINT
// to the process: the host decides what a stop means. Any connected peer may
// stop the server; the host chooses where it listens.
//
// Ownership: the storage API object is not owned and must outlive the
// listener that holds this dispatcher.
// Thread safety: handlers keep their state on the stack and in the socket's
// context; any number of sockets are served at once, so the storage API
// object is called concurrently.

#include "qor/IStorageApi.h"
#include "server/remoting/listener/CallsWrapperBase.h"

#include <array>
#include <cstdint>
#include <memory>

namespace QorRemoteServer::CallsWrapper {

class CallsWrapper : public CallsWrapperBase {
 public:
  // Limits of one record request.
  static constexpr int32_t MaxRecordsCount = 1 << 20;
  static constexpr uint64_t MaxDataBytes = 256ull * 1024 * 1024;
  // Limits of one file request: chunks or chunk descriptors, and names.
  static constexpr uint64_t MaxChunksCount = 1 << 20;
  static constexpr uint64_t MaxFileNamesCount = 1 << 16;
  // The most entries one ListDedupeFiles reply lists, whatever its request
  // asks for: the peer pages through a larger listing by its cursor.
  static constexpr uint64_t MaxListedEntries = 4096;
  // The longest log file name SaveLogFileToDedupedFile takes.
  static constexpr uint64_t MaxLogFileNameBytes = 4095;
  static constexpr int32_t LastOperation = 76;

  explicit CallsWrapper(QorApi::IStorageApi* storageApi);

  // The row's rule; Ignored for codes without a row (their payload is
  // drained before the refusal).
  PayloadRule PayloadRuleFor(const QorRemoteCommon::OverNetworkStructures::RequestHeaderCommon& header) override;
  // The buffers a handler allocates by the counts of its request: the data
  // and the per-record arrays of the reads (4, 5, 43, 53, 54), the key and
  // metadata arrays of the reads by id (7, 8), the records' data of
  // ValidateRecords, the data a write rebuilds from its dedupe map (2, 3,
  // 51) when it differs from what was sent, the custom-metadata block of
  // GetCustomMetadata (60), the page of event records ListEvents (70) holds
  // as the event log builds it, and the page of names and entries of
  // ListDedupeFiles (55). Not counted: the list of
  // GetLogFilesDescriptionsList (68), whose length is set by the server's log
  // folder, unknown before the call, and which has no cursor to page it by.
  uint64_t WorkingBytes(const Remoting::OpenSocketContext& socketContext) override;
  // GetServiceVersion and GetServiceInfo: constants, answered at once.
  bool IsQuick(const QorRemoteCommon::OverNetworkStructures::RequestHeaderCommon& header) override;
  void HandleRemoteCall(const std::shared_ptr<Remoting::OpenSocketContext>& socketContext) override;
  // Both report the end of the socket's session to HandleConnectionFinished
  // (the second time for what the session's other sockets left after the
  // first); each logs a failure, never throws.
  void HandleSocketDisconnected(const std::shared_ptr<Remoting::OpenSocketContext>& socketContext) override;
  void HandleSessionEnded(const std::shared_ptr<Remoting::OpenSocketContext>& socketContext) override;

 private:
  using Handler = void (CallsWrapper::*)(Remoting::OpenSocketContext&);
  struct Operation {
    PayloadRule Rule;
    Handler Handle = nullptr;
  };
  using OperationTable = std::array<Operation, LastOperation + 1>;
  static const OperationTable& Operations();

  // HandleConnectionFinished of the socket's session; a failure is logged
  // under `report`.
  void FinishConnection(const Remoting::OpenSocketContext& socketContext, const char* report);

  // Requests without payload or with fixed payloads.
  void GetServiceVersion(Remoting::OpenSocketContext& socketContext);
  void GetServiceInfo(Remoting::OpenSocketContext& socketContext);
  void GetStatistics(Remoting::OpenSocketContext& socketContext);
  void Flush(Remoting::OpenSocketContext& socketContext);
  void StopInstance(Remoting::OpenSocketContext& socketContext);
  void ForceCompaction(Remoting::OpenSocketContext& socketContext);
  void MigrateDedupeCache(Remoting::OpenSocketContext& socketContext);
  void StartIntegrityCheck(Remoting::OpenSocketContext& socketContext);
  void GetIntegrityCheckProgress(Remoting::OpenSocketContext& socketContext);
  void GetLogFilesDescriptionsList(Remoting::OpenSocketContext& socketContext);
  void SaveLogFileToDedupedFile(Remoting::OpenSocketContext& socketContext);
  void ListEvents(Remoting::OpenSocketContext& socketContext);
  void CleanupRemoteResources(Remoting::OpenSocketContext& socketContext);
  void PersistDedupeCache(Remoting::OpenSocketContext& socketContext);
  void GetDedupeCacheProperties(Remoting::OpenSocketContext& socketContext);
  void StartResizingBuiltInDedupeCache(Remoting::OpenSocketContext& socketContext);
  void GetResizeDedupeCacheProgress(Remoting::OpenSocketContext& socketContext);

  // Record operations (CallsWrapperRecords.cpp).
  void WriteRawRecords(Remoting::OpenSocketContext& socketContext);
  void WriteUglyRawRecords(Remoting::OpenSocketContext& socketContext);
  void ReadRawRecords(Remoting::OpenSocketContext& socketContext);
  void ReadUglyRawRecords(Remoting::OpenSocketContext& socketContext);
  void DeleteRecords(Remoting::OpenSocketContext& socketContext);
  void ReadKeys(Remoting::OpenSocketContext& socketContext);
  void ReadMetadata(Remoting::OpenSocketContext& socketContext);
  void MatchKeys(Remoting::OpenSocketContext& socketContext);
  void MatchKeysIncrementRefs(Remoting::OpenSocketContext& socketContext);
  void MatchKeysNoDedupe(Remoting::OpenSocketContext& socketContext);
  void IncrementRefs(Remoting::OpenSocketContext& socketContext);
  void ValidateRecords(Remoting::OpenSocketContext& socketContext);

  // Simple files (CallsWrapperSimpleFiles.cpp).
  void CreateSimpleFile(Remoting::OpenSocketContext& socketContext);
  void OpenSimpleFile(Remoting::OpenSocketContext& socketContext);
  void DeleteSimpleFile(Remoting::OpenSocketContext& socketContext);
  void CloseSimpleFile(Remoting::OpenSocketContext& socketContext);
  void FlushSimpleFile(Remoting::OpenSocketContext& socketContext);
  void GetSimpleFileSize(Remoting::OpenSocketContext& socketContext);
  void WriteSimpleFile(Remoting::OpenSocketContext& socketContext);
  void ReadSimpleFile(Remoting::OpenSocketContext& socketContext);

  // Deduped files, directories, entry locks and custom metadata
  // (CallsWrapperDedupedFiles.cpp).
  void CreateDedupedFile(Remoting::OpenSocketContext& socketContext);
  void CreateDedupedFileChild(Remoting::OpenSocketContext& socketContext);
  void OpenDedupedFile(Remoting::OpenSocketContext& socketContext);
  void FlushDedupedFile(Remoting::OpenSocketContext& socketContext);
  void CloseDedupedFile(Remoting::OpenSocketContext& socketContext);
  void WriteRawDataInDedupedFile(Remoting::OpenSocketContext& socketContext);
  void MatchKeysIncRefsInDedupedFile(Remoting::OpenSocketContext& socketContext);
  void ReadRawDataInDedupedFile(Remoting::OpenSocketContext& socketContext);
  void GetDedupedFilesInfo(Remoting::OpenSocketContext& socketContext);
  void ListDedupeFiles(Remoting::OpenSocketContext& socketContext);
  void DeleteDedupedFiles(Remoting::OpenSocketContext& socketContext);
  void SetDedupedFileSize(Remoting::OpenSocketContext& socketContext);
  void CreateDirectory(Remoting::OpenSocketContext& socketContext);
  void DeleteDirectory(Remoting::OpenSocketContext& socketContext);
  void GetCustomMetadata(Remoting::OpenSocketContext& socketContext);
  void GetMetadataValue(Remoting::OpenSocketContext& socketContext);
  void SetMetadataValue(Remoting::OpenSocketContext& socketContext);
  void DeleteMetadataValue(Remoting::OpenSocketContext& socketContext);
  void GetDedupedFileSystemEntryInfo(Remoting::OpenSocketContext& socketContext);
  void LockFileSystemEntry(Remoting::OpenSocketContext& socketContext);
  void UnlockFileSystemEntry(Remoting::OpenSocketContext& socketContext);
  void Rename(Remoting::OpenSocketContext& socketContext);

  template <typename Metadata, typename Call>
  void WriteRecords(Remoting::OpenSocketContext& socketContext, Call&& call);
  template <typename Metadata, typename Call>
  void ReadRecords(Remoting::OpenSocketContext& socketContext, Call&& call);
  template <typename Call>
  void MatchRecordKeys(Remoting::OpenSocketContext& socketContext, Call&& call);

  QorApi::IStorageApi* _storageApi;
};

}  // namespace QorRemoteServer::CallsWrapper
