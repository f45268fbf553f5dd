#pragma once
// The text form that names a datastore wherever it is stored: "%03d-%llu",
// the CRC-8 of the id's 8 bytes (three digits, 000 to 255), a dash and the
// datastore value (the 8 bytes read as a little-endian u64) in decimal.
// Location 1, instance 1, number 1, normal records: "198-281474976776449".
//
// Reading a name back takes "<1 to 3 digits>-<digits>" from the start of the
// file name and ignores what follows (".updated", ".backup"); the check value
// is not compared. A name without that shape, or whose number does not fit
// in 64 bits, reads as 0.
//
// Two 64-bit forms of an id exist: the datastore value (record type at bit
// 48, all 32 bits of the number) and the record-id form (record type at bit
// 56, only the number's low 24 bits, bits 40-55 zero), the datastore part of
// a record id.
//
// All functions are pure and thread-safe.

#include "qor/QorDatastoreId.h"

#include <cstdint>
#include <string>

namespace QorCore {

uint8_t DatastoreCheckValue(const QorDataStructs::QorDatastoreId& id);
std::string FormatDatastoreName(const QorDataStructs::QorDatastoreId& id);
// The datastore value a file name reads as.
uint64_t ParseDatastoreNameNumber(const std::string& fileName);
// The record-id form of the same value.
uint64_t ParseDatastoreName(const std::string& fileName);
// The record-id form of a datastore value.
uint64_t DatastoreValueToRecordIdForm(uint64_t datastoreValue);

}  // namespace QorCore
