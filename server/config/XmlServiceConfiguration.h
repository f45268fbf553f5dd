#pragma once
// The configuration object of the server: the defaults, overwritten from the
// "ServiceConfiguration" element of the XML file (or, through the JSON
// provider, from JSON text).
//
// Reading a key names its entry after the key, whether or not the element is
// present. A scalar key reads its attribute "value"; a missing element or an
// empty value keeps the default. A list item without one of its required
// attributes makes the whole list of the file ignored (the default list stays,
// and a warning is logged). A queue element of an unknown name and a compression
// algorithm of an unknown name are logged as warnings; the former is ignored,
// the latter reads as no compression. So is an element of the root that names
// no key (a misspelt key), which is ignored. A queue size of 0 is refused
// (QorException 106 naming the queue), and so is a DatastoreMaxSize of 0.
//
// Errors: the number errors of XmlConfigurationForm (std::invalid_argument,
// std::out_of_range, QorException 106); no object is made then.

#include "server/config/ConfigurationEntry.h"
#include "server/config/ServiceConfigurationBase.h"

#include <pugixml.hpp>

#include <string>
#include <vector>

namespace QorSerialization::Json {
template <typename Deserializer, typename T>
struct JsonValueReader;
}  // namespace QorSerialization::Json

namespace QorMisc {

class XmlServiceConfiguration : public ServiceConfigurationBase<ConfigurationEntry> {
 public:
  XmlServiceConfiguration() = default;
  XmlServiceConfiguration(const XmlServiceConfiguration&) = default;
  XmlServiceConfiguration& operator=(const XmlServiceConfiguration&) = default;
  // `root` is the "ServiceConfiguration" element; an empty node gives the
  // defaults with every entry named after its key.
  explicit XmlServiceConfiguration(pugi::xml_node root);
  ~XmlServiceConfiguration() override = default;

 private:
  // The JSON reader fills the entries and their names directly.
  template <typename Deserializer, typename T>
  friend struct QorSerialization::Json::JsonValueReader;
};

// The names of the elements of `root` that name no configuration key, in the
// file's order, each once: the keys a file misspells, which reading ignores.
std::vector<std::string> UnknownConfigurationKeys(pugi::xml_node root);

}  // namespace QorMisc
