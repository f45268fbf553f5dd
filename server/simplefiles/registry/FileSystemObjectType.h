#pragma once

#include <cstdint>

namespace QorCore {

// The kinds of registry entries; each kind has its own table. Any other value
// is unknown to the registry.
enum class FileSystemObjectType : int32_t {
  Datastore = 1,   // table Datastores; the name is the datastore id in decimal
  SimpleFile = 2,  // table SimpleFiles; the name is the simple file's name
};

}  // namespace QorCore
