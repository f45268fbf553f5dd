/*
 * Holds one registry entry's name, time and type by value, set by the constructor and read through
 * const getters.
 */
#pragma once

#include "server/simplefiles/registry/IFileSystemObject.h"

namespace QorCore {

// Immutable after construction.
class FileSystemObject : public IFileSystemObject {
 public:
  FileSystemObject(std::string name, int64_t time, FileSystemObjectType type)
      : name(std::move(name)), time(time), type(type) {}

  // The reference points into this entry, so it is valid only while the entry lives.
  const std::string& GetName() const override { return name; }
  const int64_t& GetTime() const override { return time; }
  FileSystemObjectType GetType() const override { return type; }
  std::shared_ptr<FileSystemObject> Clone() const override { return std::make_shared<FileSystemObject>(*this); }

 private:
  std::string name;
  int64_t time;
  FileSystemObjectType type;
};

}  // namespace QorCore
