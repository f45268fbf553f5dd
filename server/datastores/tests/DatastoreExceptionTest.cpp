/*
 * Checks that a datastore exception puts its datastore id and extra text into the message, and
 * that it keeps its concrete type and fields when captured through an exception_ptr.
 */
#include "server/datastores/DatastoreException.h"
#include "server/foundation/errors/AggregateException.h"

#include <gtest/gtest.h>

#include <exception>
#include <string>

using QorCore::DatastoreException;

TEST(DatastoreExceptionTest, TextNamesTheDatastoreAndTheOperation) {
  const DatastoreException e(QorDataStructs::QorDatastoreCommitted, "Datastore have been already committed.",
                             72065290636230659ull, "Commit");
  const std::string text = e.what();
  // Only the text before the first newline is compared exactly; the error code is searched for in
  // the whole text.
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "Datastore have been already committed. DS ID 72065290636230659 Code Commit");
  EXPECT_NE(text.find("Error code: QorDatastoreCommitted(54)"), std::string::npos);
  EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorDatastoreCommitted);
  EXPECT_EQ(e.GetExtraText(), "Commit");
}

TEST(DatastoreExceptionTest, CaptureKeepsTheKind) {
  const DatastoreException e(QorDataStructs::QorDatastoreDoesNotExist, "Gone", 42, "");
  const auto captured = QorMisc::ToQorException(std::make_exception_ptr(e));
  // The cast yields null if the capture reduced the exception to its base type, which would lose
  // the extra text.
  const auto* copy = dynamic_cast<const DatastoreException*>(captured.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy->what(), e.what());
  EXPECT_EQ(copy->GetErrorCode(), QorDataStructs::QorDatastoreDoesNotExist);
  EXPECT_EQ(copy->GetExtraText(), "");
}
