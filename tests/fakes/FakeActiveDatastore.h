#pragma once
// An in-memory active datastore for either record kind (T =
// QorRecordMetadata or QorUglyRecordMetadata), following the contracts of
// IActiveDatastore: records are written in memory, and Commit packs the
// metadata and stores data and blob in the shared FakeDatastoreStorage, where
// the factory's committed datastores find them.
//
// As in the storage plug-ins: a first record at least as large as the maximum
// datastore size is refused with "Record size is greater then max datastore
// size."; ugly records are refused with std::logic_error after the first id
// has been filled in. Reads add ReadBytes to the session's statistics.

#include "qor/QorRecordRawMetadata.h"
#include "server/datastores/DatastoreException.h"
#include "server/datastores/interfaces/IActiveDatastore.h"
#include "server/datastores/interfaces/IMutableDatastoreBase.h"
#include "server/datastores/interfaces/IReadableDatastore.h"
#include "server/datastores/metadata/DatastoreMetadataFormat.h"
#include "qor/QorRecordRawMetadata.h"
#include "tests/fakes/FakeDatastoreStorage.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/FunctionName.h"
#include "server/foundation/errors/QorException.h"
#include "tests/fakes/FakeDatastoreStorage.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace QorTest {

template <typename T>
class FakeActiveDatastore final
    : public std::conditional_t<std::is_same_v<T, QorDataStructs::QorRecordMetadata>,
                                QorCore::IActiveDatastoreNormalRecords, QorCore::IActiveDatastoreUglyRecords>,
      public QorCore::IReadableDatastore,
      public QorCore::IMutableDatastoreBase {
 public:
  static constexpr bool IsNormal = std::is_same_v<T, QorDataStructs::QorRecordMetadata>;

  FakeActiveDatastore(std::shared_ptr<FakeDatastoreStorage> storage, QorDataStructs::QorDatastoreId id,
                      const QorRemoteCommon::WriteSession& session)
      : storage_(std::move(storage)), id_(id), session_(session),
        _datastoreMetadata(std::make_shared<QorDataStructs::DatastoreMetadata>()) {
    _datastoreMetadata->RecordType = IsNormal ? 1 : 2;
    _datastoreMetadata->DatastoreId = id_;
  }

  // IActiveDatastoreNormalRecords / IActiveDatastoreUglyRecords
  void WriteRecords(const uint8_t* data, const T* records, uint64_t count, QorDataStructs::QorRecordId* recordIds,
                    uint64_t& position, uint64_t& bytesWritten, bool& full) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (data == nullptr || records == nullptr) throw QorMisc::ArgumentException("records/data");
    storage_->Before("WriteRecords", Id());
    if (count == 0) return;
    const uint64_t max = storage_->MaxDatastoreSize;
    if (records[position].DataSize >= max) {
      throw QorMisc::InvalidOperationException("Record size is greater then max datastore size.");
    }
    if (committed_ || data_.size() + records[position].DataSize >= max || nextIndex_ > 0xFFFF) {
      full = true;
      return;
    }
    uint64_t placed = 0;
    for (uint64_t i = 0; i < count; ++i) {
      const T& record = records[position];
      const auto index = static_cast<uint16_t>(nextIndex_);
      recordIds[position] = QorDataStructs::QorRecordId::ForDatastore(id_, index);
      if constexpr (!IsNormal) {
        throw std::logic_error("QorUglyRecordRawMetadata is not supported");
      } else {
        _datastoreMetadata->RecordsStored.Put(QorDataStructs::QorRecordRawMetadata::FromApi(
            record, index, static_cast<uint32_t>(data_.size() + placed)));
      }
      placed += record.DataSize;
      ++position;
      ++nextIndex_;
      if (data_.size() + placed >= max || nextIndex_ > 0xFFFF) {
        full = true;
        break;
      }
    }
    data_.insert(data_.end(), data, data + placed);
    bytesWritten = placed;
  }

  // IActiveDatastore
  void Commit(std::vector<uint8_t>& packedMetadata, QorDataStructs::DatastoreMetadata& metadata,
              QorDataStructs::DatastoreHeader& header, QorDataStructs::DatastoreFooter& footer) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (committed_) {
      throw QorCore::DatastoreException(QorDataStructs::QorDatastoreCommitted, "Datastore have been already committed.",
                                        Id(), "Commit");
    }
    storage_->Before("Commit", Id());
    storage_->Store(*_datastoreMetadata, data_);
    QorCore::PackDatastoreMetadata(*_datastoreMetadata, packedMetadata);
    header = _datastoreMetadata->Header;
    footer = _datastoreMetadata->Footer;
    metadata = *_datastoreMetadata;
    commitTime_ = storage_->Now.load();
    committed_ = true;
  }

  void Commit(std::vector<uint8_t>& packedMetadata, QorDataStructs::DatastoreMetadata& metadata) override {
    QorDataStructs::DatastoreHeader header;
    QorDataStructs::DatastoreFooter footer;
    Commit(packedMetadata, metadata, header, footer);
  }

  void Commit() override {
    std::vector<uint8_t> packed;
    QorDataStructs::DatastoreMetadata metadata;
    Commit(packed, metadata);
  }

  bool AddRecordReferences(const std::vector<QorDataStructs::QorRecordId>& recordIds) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    storage_->Before("AddRecordReferences", Id());
    if (committed_) return false;
    for (const auto& recordId : recordIds) {
      auto it = _datastoreMetadata->RecordsStored.Find(recordId.GetRecordIndex());
      if (!(it != _datastoreMetadata->RecordsStored.end())) {
        QorMisc::FailAssertion(QOR_FUNCTION_NAME, "it != _datastoreMetadata->RecordsStored.end()");
      }
    }
    for (const auto& recordId : recordIds) {
      auto it = _datastoreMetadata->RecordsStored.Find(recordId.GetRecordIndex());
      (*it).second.template Get<QorDataStructs::QorRecordRawMetadata>().RefCount += 1;
    }
    return true;
  }

  void UpdateWriteSessionStats(const std::function<void(QorDataStructs::WriteSessionStats&)>& update) override {
    storage_->UpdateStats(session_, update);
  }

  std::unique_lock<std::recursive_mutex> Lock() override { return std::unique_lock<std::recursive_mutex>(mutex_); }

  uint64_t GetFreeSpace() const override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return data_.size() < storage_->MaxDatastoreSize ? storage_->MaxDatastoreSize - data_.size() : 0;
  }

  uint64_t GetSize() override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return data_.size() + QorCore::DatastoreMetadataBlobOverhead +
           _datastoreMetadata->RecordsStored.GetCount() * sizeof(QorDataStructs::QorRecordRawMetadata);
  }

  bool IsCommitted() const override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return committed_;
  }

  uint64_t ModificationTime() override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return committed_ ? commitTime_ : storage_->Now.load();
  }

  QorDataStructs::QorDatastoreId GetDatastoreId() const override { return id_; }
  bool IsStale() const override { return storage_->ActiveDatastoresStale.load(); }

  // IReadableDatastore
  std::shared_ptr<QorDataStructs::DatastoreMetadata> ReadFullMetadata() override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    storage_->Before("ReadFullMetadata", Id());
    return _datastoreMetadata;
  }

  void ReadData(uint32_t offset, uint32_t length, uint8_t* buffer) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    storage_->Before("ReadData", Id());
    if (static_cast<uint64_t>(offset) + length > data_.size()) {
      throw QorMisc::InvalidOperationException("Read past the end of the datastore's data");
    }
    if (length == 0) return;
    std::memcpy(buffer, data_.data() + offset, length);
    storage_->UpdateStats(session_, [length](QorDataStructs::WriteSessionStats& stats) { stats.ReadBytes += length; });
  }

  QorDataStructs::DatastoreHeader GetHeader() override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<uint8_t> packed;
    QorCore::PackDatastoreMetadata(*_datastoreMetadata, packed);
    return QorDataStructs::DatastoreHeader::ReadFrom(packed.data());
  }

  bool IsActive() const override { return true; }
  bool SupportsSingleLargeRead() const override { return false; }

  // IMutableDatastoreBase
  void UpdateRecordsMetadata(const std::unordered_set<uint16_t>& recordIndexes,
                             const QorDataStructs::DatastoreMetadata& source) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    storage_->Before("UpdateRecordsMetadata", Id());
    for (uint16_t index : recordIndexes) {
      if (source.RecordsStored.IsPresent(index)) {
        _datastoreMetadata->RecordsStored.Put(
            source.RecordsStored.At(index).template Get<QorDataStructs::QorRecordRawMetadata>());
      } else {
        _datastoreMetadata->RecordsStored.Remove(index);
      }
    }
  }

  std::shared_ptr<QorDataStructs::DatastoreMetadata> GetMetadata() override { return ReadFullMetadata(); }

  void MakeZombie(uint64_t errorCode) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    storage_->Before("MakeZombie", Id());
    _datastoreMetadata->Header.ZombieFlag = 1;
    _datastoreMetadata->Header.ZombieErrorCode = errorCode;
  }

  // For tests: the data written so far.
  std::vector<uint8_t> Data() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return data_;
  }

 private:
  uint64_t Id() const { return id_.ToUInt64(); }

  std::shared_ptr<FakeDatastoreStorage> storage_;
  const QorDataStructs::QorDatastoreId id_;
  const QorRemoteCommon::WriteSession session_;
  mutable std::recursive_mutex mutex_;
  // 65536 once index 65535 has been given away.
  uint32_t nextIndex_ = 1;
  bool committed_ = false;
  uint64_t commitTime_ = 0;
  std::vector<uint8_t> data_;
  // Named as the assertion text of AddRecordReferences names it.
  std::shared_ptr<QorDataStructs::DatastoreMetadata> _datastoreMetadata;
};

using FakeActiveNormalDatastore = FakeActiveDatastore<QorDataStructs::QorRecordMetadata>;
using FakeActiveUglyDatastore = FakeActiveDatastore<QorDataStructs::QorUglyRecordMetadata>;

}  // namespace QorTest
