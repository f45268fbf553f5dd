#pragma once
// The whole configuration of one server instance: one getter and one setter per
// key of the key table (ServiceConfigurationKeys.h), and the writer of the XML
// form.
//
// Getters return copies (GetCompressionAlgorithm alone returns a reference to
// the stored value, valid while the object lives). Setters overwrite the value
// and check nothing.
//
// Thread safety: none inside. Any number of threads may call getters while
// nobody writes; providers hand configurations out as
// std::shared_ptr<const IServiceConfiguration> snapshots that no reload changes
// or frees under a reader.

#include "server/config/ServiceConfigurationKeys.h"

#include <pugixml.hpp>

namespace QorMisc {

template <typename T>
struct ConfigurationGetterResult {
  using Result = T;
};
template <>
struct ConfigurationGetterResult<Compression::AlgorithmDescription> {
  using Result = const Compression::AlgorithmDescription&;
};

class IServiceConfiguration {
 public:
  virtual ~IServiceConfiguration() = default;

#define QOR_DECLARE_CONFIGURATION_GETTER(Key, Type, Default, Named) \
  virtual typename ConfigurationGetterResult<Type>::Result Get##Key() const = 0;
  QOR_SERVICE_CONFIGURATION_KEYS(QOR_DECLARE_CONFIGURATION_GETTER)
#undef QOR_DECLARE_CONFIGURATION_GETTER

#define QOR_DECLARE_CONFIGURATION_SETTER(Key, Type, Default, Named) virtual void Set##Key(const Type& value) = 0;
  QOR_SERVICE_CONFIGURATION_KEYS(QOR_DECLARE_CONFIGURATION_SETTER)
#undef QOR_DECLARE_CONFIGURATION_SETTER

  // Appends the help comments and one element per entry below `parent` (the
  // caller's "ServiceConfiguration" element), in the fixed order of the file.
  // Element names are always the keys of the key table. An entry is written
  // when it has been named (read from a text, or given an explicit default) or
  // when its value differs from the default. withInternalKeys adds
  // CheckDatastoresAfterCompaction, CrashPointsManagerPort,
  // CrashPointsManagerLogPath, MemoryDumpsDirectoryPath and
  // StartCrashPointManagerListener.
  // Throws QorException 106 (before writing anything) when the compression
  // algorithm has no name.
  virtual void SaveToXml(pugi::xml_node parent, bool withInternalKeys) const = 0;
};

}  // namespace QorMisc
