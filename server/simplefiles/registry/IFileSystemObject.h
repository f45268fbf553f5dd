#pragma once
// One registry entry: a name, a time and a type.

#include "server/simplefiles/registry/FileSystemObjectType.h"

#include <cstdint>
#include <memory>
#include <string>

namespace QorCore {

class FileSystemObject;

class IFileSystemObject {
 public:
  virtual ~IFileSystemObject() = default;
  virtual const std::string& GetName() const = 0;
  // Datastore: its modification time as the datastore reports it; simple
  // file: its last-write time in seconds since 1970-01-01 00:00 UTC; 0 in
  // removals, where it is not used.
  virtual const int64_t& GetTime() const = 0;
  virtual FileSystemObjectType GetType() const = 0;
  virtual std::shared_ptr<FileSystemObject> Clone() const = 0;
};

}  // namespace QorCore
