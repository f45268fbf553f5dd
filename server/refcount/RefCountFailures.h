#pragma once
// How the ref-count log service judges a failure code when a log could not
// be written or applied.
//
// A storage failure says the storage (cloud storage, 58, or the local disk,
// 14, or a disk that is full, 107) could not be reached or refused the
// request: it passes, and it says nothing about the datastore or the log. A lasting failure says the
// datastore or the log itself cannot take the change, now or later: the
// datastore's metadata is damaged (57), the datastore is a zombie (59), the
// log is damaged (77). Every other failure of an apply may pass as well, so
// the logs wait for a later run; a datastore that is merely missing (56) is
// not taken as gone for good either, since storage that is away reads the
// same.
//
// Stateless; safe from any thread.

#include "qor/QorErrorCodes.h"

namespace QorCore {

class RefCountFailures {
 public:
  static bool IsStorageFailure(QorDataStructs::QorErrorCodes code);
  static bool IsLastingApplyFailure(QorDataStructs::QorErrorCodes code);
};

}  // namespace QorCore
