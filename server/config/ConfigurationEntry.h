#pragma once
// One entry of a configuration object: its value and the name under which it
// was last read or given its default. An empty name means the entry has
// neither; the XML writer uses the name only to tell whether the entry has
// been given at all (it writes the key of the key table as element name).

#include <string>
#include <utility>

namespace QorMisc {

template <typename T>
class ConfigurationEntry {
 public:
  using ValueType = T;

  ConfigurationEntry(T value, std::string name) : _value(std::move(value)), _name(std::move(name)) {}

  const T& GetValue() const { return _value; }
  void SetValue(const T& value) { _value = value; }
  const std::string& GetName() const { return _name; }
  void SetName(std::string name) { _name = std::move(name); }

 private:
  T _value;
  std::string _name;
};

}  // namespace QorMisc
