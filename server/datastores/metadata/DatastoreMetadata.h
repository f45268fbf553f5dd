#pragma once
// The in-memory metadata of one datastore: the header fields, a copy of the
// header and footer as last parsed or packed, and the list of stored records.
// Always held through std::shared_ptr; a datastore hands out its own object,
// not a deep copy, so a holder may see it change unless it copies it.
//
// A default metadata has record type 0, datastore id 0, a header that is all
// zero except the constant 1 at offset 8, a zero footer and no records;
// whoever fills it sets the record type. The zombie flag and zombie error code
// in Header are the values a pack writes; whoever marks the datastore a zombie
// sets them there.
//
// Not thread-safe: its users serialise.

#include "qor/QorDatastoreId.h"
#include "server/datastores/metadata/DatastoreFooter.h"
#include "server/datastores/metadata/DatastoreHeader.h"
#include "server/datastores/metadata/RecordsStoredMap.h"

#include <cstdint>

namespace QorDataStructs {

struct DatastoreMetadata {
  // 1 normal records, 2 ugly records.
  uint32_t RecordType = 0;
  QorDatastoreId DatastoreId;
  DatastoreHeader Header;
  DatastoreFooter Footer;
  RecordsStoredMap RecordsStored;
};

}  // namespace QorDataStructs
