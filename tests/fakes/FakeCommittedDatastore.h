#pragma once
// A committed datastore of the fake storage, opened protected or mutable (the
// same class: a protected caller sees only IProtectedDatastore). Metadata is
// parsed from the stored blob on first use, or taken from the caller when the
// factory was given it. Every change packs the metadata and replaces the
// stored blob (and data) as a whole, so a failure leaves the stored datastore
// as it was. A datastore deleted meanwhile fails with DatastoreException 56.

#include "qor/QorRecordRawMetadata.h"
#include "server/datastores/interfaces/IMutableDatastore.h"
#include "server/datastores/metadata/DatastoreMetadataFormat.h"
#include "qor/QorRecordRawMetadata.h"
#include "tests/fakes/FakeDatastoreStorage.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "tests/fakes/FakeDatastoreStorage.h"

#include <cstring>
#include <memory>
#include <vector>

namespace QorTest {

class FakeCommittedDatastore final : public QorCore::IMutableDatastore {
 public:
  FakeCommittedDatastore(std::shared_ptr<FakeDatastoreStorage> storage, uint64_t datastoreId,
                         const QorRemoteCommon::WriteSession& session,
                         std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata = nullptr)
      : storage_(std::move(storage)), id_(datastoreId), session_(session), metadata_(std::move(metadata)) {}

  // IReadableDatastore
  std::shared_ptr<QorDataStructs::DatastoreMetadata> ReadFullMetadata() override {
    storage_->Before("ReadFullMetadata", id_);
    return Metadata();
  }

  void ReadData(uint32_t offset, uint32_t length, uint8_t* buffer) override {
    storage_->Before("ReadData", id_);
    {
      std::lock_guard<std::mutex> lock(storage_->Mutex);
      const FakeStoredDatastore& stored = Stored();
      if (static_cast<uint64_t>(offset) + length > stored.Data.size()) {
        throw QorMisc::InvalidOperationException("Read past the end of the datastore's data");
      }
      if (length != 0) std::memcpy(buffer, stored.Data.data() + offset, length);
    }
    if (length != 0) {
      storage_->UpdateStats(session_, [length](QorDataStructs::WriteSessionStats& stats) { stats.ReadBytes += length; });
    }
  }

  QorDataStructs::DatastoreHeader GetHeader() override {
    storage_->Before("GetHeader", id_);
    return Metadata()->Header;
  }

  bool IsActive() const override { return false; }

  uint64_t ModificationTime() override {
    std::lock_guard<std::mutex> lock(storage_->Mutex);
    return Stored().ModificationTime;
  }

  bool SupportsSingleLargeRead() const override { return storage_->SupportsSingleLargeRead.load(); }

  // IMutableDatastoreBase
  void UpdateRecordsMetadata(const std::unordered_set<uint16_t>& recordIndexes,
                             const QorDataStructs::DatastoreMetadata& source) override {
    storage_->Before("UpdateRecordsMetadata", id_);
    auto updated = std::make_shared<QorDataStructs::DatastoreMetadata>(
        storage_->EntriesFromSourceOnly.load() ? *storage_->ReadMetadata(id_) : *Metadata());
    for (uint16_t index : recordIndexes) {
      if (source.RecordsStored.IsPresent(index)) {
        updated->RecordsStored.Put(source.RecordsStored.At(index).Get<QorDataStructs::QorRecordRawMetadata>());
      } else {
        updated->RecordsStored.Remove(index);
      }
    }
    Persist(updated, nullptr);
  }

  std::shared_ptr<QorDataStructs::DatastoreMetadata> GetMetadata() override { return ReadFullMetadata(); }

  void MakeZombie(uint64_t errorCode) override {
    storage_->Before("MakeZombie", id_);
    auto updated = std::make_shared<QorDataStructs::DatastoreMetadata>(*Metadata());
    updated->Header.ZombieFlag = 1;
    updated->Header.ZombieErrorCode = errorCode;
    Persist(updated, nullptr);
  }

  // IMutableDatastore
  void UpdateMetadata(const QorDataStructs::DatastoreMetadata& metadata) override {
    storage_->Before("UpdateMetadata", id_);
    Persist(std::make_shared<QorDataStructs::DatastoreMetadata>(metadata), nullptr);
  }

  std::shared_ptr<QorDataStructs::DatastoreMetadata> EraseRecords(
      const std::vector<QorDataStructs::QorRecordId>& recordIds) override {
    storage_->Before("EraseRecords", id_);
    auto updated = std::make_shared<QorDataStructs::DatastoreMetadata>(*Metadata());
    for (const auto& recordId : recordIds) {
      const uint16_t index = recordId.GetRecordIndex();
      if (!updated->RecordsStored.IsPresent(index)) continue;
      // Packed fields are copied before they are formatted (by reference).
      const int32_t refCount = updated->RecordsStored.At(index).Get<QorDataStructs::QorRecordRawMetadata>().RefCount;
      if (refCount >= 1) {
        QOR_LOG(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Warning,
                "Attempt to erase record with id %d with non-zero refcount %d. Record won't be erased.", index,
                refCount);
        continue;
      }
      updated->RecordsStored.Remove(index);
    }

    std::vector<uint8_t> oldData;
    {
      std::lock_guard<std::mutex> lock(storage_->Mutex);
      oldData = Stored().Data;
    }
    std::vector<uint8_t> newData;
    uint16_t position = 0;
    for (auto [index, holder] : updated->RecordsStored) {
      auto& entry = holder.Get<QorDataStructs::QorRecordRawMetadata>();
      if (static_cast<uint64_t>(entry.DataOffset) + entry.DataSize > oldData.size()) {
        throw QorMisc::InvalidOperationException("Record data lies past the end of the datastore's data");
      }
      const uint32_t newOffset = static_cast<uint32_t>(newData.size());
      newData.insert(newData.end(), oldData.begin() + entry.DataOffset,
                     oldData.begin() + entry.DataOffset + entry.DataSize);
      entry.DataOffset = newOffset;
      entry.ZeroBasedIndex = position++;
    }
    Persist(updated, &newData);
    return updated;
  }

  void Delete() override {
    storage_->Before("Delete", id_);
    uint64_t freed = 0;
    {
      std::lock_guard<std::mutex> lock(storage_->Mutex);
      const FakeStoredDatastore& stored = Stored();
      freed = stored.Data.size() + stored.Metadata.size();
      storage_->Datastores.erase(id_);
    }
    storage_->UpdateStats(session_, [freed](QorDataStructs::WriteSessionStats& stats) { stats.BytesFreed += freed; });
  }

  void MarkCorruptedRecords(const std::vector<QorDataStructs::QorRecordId>& recordIds) override {
    storage_->Before("MarkCorruptedRecords", id_);
    auto updated = std::make_shared<QorDataStructs::DatastoreMetadata>(*Metadata());
    for (const auto& recordId : recordIds) {
      if (!updated->RecordsStored.IsPresent(recordId.GetRecordIndex())) {
        const uint64_t record = recordId.Record;
        QOR_LOG(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Warning,
                "Record %llu does not exist in DS %s", record, id_);
        continue;
      }
      updated->RecordsStored.At(recordId.GetRecordIndex()).Get<QorDataStructs::QorRecordRawMetadata>().Flags |=
          QorDataStructs::QorRecordRawMetadata::CorruptedFlag;
    }
    Persist(updated, nullptr);
  }

  bool UpdatesEntriesFromSourceOnly() const override { return storage_->EntriesFromSourceOnly.load(); }

  uint64_t GetSize() override {
    std::lock_guard<std::mutex> lock(storage_->Mutex);
    const FakeStoredDatastore& stored = Stored();
    return stored.Data.size() + stored.Metadata.size();
  }

 private:
  // Call with storage_->Mutex held.
  FakeStoredDatastore& Stored() {
    const auto found = storage_->Datastores.find(id_);
    if (found == storage_->Datastores.end()) FakeDatastoreStorage::ThrowMissing(id_, "FakeCommittedDatastore");
    return found->second;
  }

  std::shared_ptr<QorDataStructs::DatastoreMetadata> Metadata() {
    if (!metadata_) metadata_ = storage_->ReadMetadata(id_);
    return metadata_;
  }

  // Packs `metadata` and replaces the stored blob (and the data when given);
  // only then does the object take the new metadata as its own.
  void Persist(const std::shared_ptr<QorDataStructs::DatastoreMetadata>& metadata, std::vector<uint8_t>* data) {
    std::vector<uint8_t> blob;
    QorCore::PackDatastoreMetadata(*metadata, blob);
    metadata->Header = QorDataStructs::DatastoreHeader::ReadFrom(blob.data());
    metadata->Footer =
        QorDataStructs::DatastoreFooter::ReadFrom(blob.data() + blob.size() - QorDataStructs::DatastoreFooter::Size);
    {
      std::lock_guard<std::mutex> lock(storage_->Mutex);
      FakeStoredDatastore& stored = Stored();
      stored.Metadata = std::move(blob);
      if (data != nullptr) stored.Data = std::move(*data);
      stored.ModificationTime = storage_->Now.load();
    }
    metadata_ = metadata;
  }

  std::shared_ptr<FakeDatastoreStorage> storage_;
  const uint64_t id_;
  const QorRemoteCommon::WriteSession session_;
  std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata_;
};

}  // namespace QorTest
