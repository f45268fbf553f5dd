#pragma once
// The code each class of failure gives at every outward boundary: one row per
// class, one column per boundary. Each boundary's tests throw every row's
// failure where that boundary catches it and compare with their column, so
// a boundary that drifts from the one exception-to-code rule
// (server/foundation/errors/ErrorCodeOf.h) or from its own twist on it
// (server/remoting/client/RemotingErrorRules.h) fails on the row it changed.
//
// The columns:
//   InProcess     the storage API facade of an in-process server;
//   Listener      the listener's answer to a request whose handler threw (a
//                 code of 50 ends the socket instead: its stream is out of
//                 step);
//   FlatApi       an export of qor_api_client;
//   RemoteClient  an operation or export of qor_remote_client;
//   CoreClient    a record operation of the core client, before its code
//                 becomes a host status.
// The server's exported start and stop functions have a rule of their own
// (10 for every standard exception that is not ours) and no column.
//
// Header-only; the rows are built once and never change.

#include "qor/QorErrorCodes.h"
#include "server/foundation/errors/AggregateException.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/QorException.h"
#include "server/remoting/client/RemotingException.h"

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <exception>
#include <ios>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace QorTest {

struct ExceptionCodeRow {
  const char* Name;
  // Throws the row's failure; never returns.
  void (*Throw)();
  uint64_t InProcess;
  uint64_t Listener;
  uint64_t FlatApi;
  uint64_t RemoteClient;
  uint64_t CoreClient;
};

inline const std::vector<ExceptionCodeRow>& ExceptionCodeTable() {
  using namespace QorDataStructs;
  using QorRemoteCommon::Remoting::RemotingException;
  static const std::vector<ExceptionCodeRow> rows = {
      {"QorException 57", [] { throw QorMisc::QorException(QorDatastoreCorrupted, "table: corrupted"); }, 57, 57, 57,
       57, 57},
      {"InvalidOperationException", [] { throw QorMisc::InvalidOperationException("table: not now"); }, 7, 7, 7, 7, 7},
      {"ArgumentException", [] { throw QorMisc::ArgumentException("table: argument"); }, 8, 8, 8, 8, 8},
      {"AssertionFailedException", [] { throw AssertionFailedException("table: 1 + 1 == 3"); }, 76, 76, 76, 76, 76},
      {"AggregateException of 56 and 56",
       [] {
         throw QorMisc::AggregateException(
             {std::make_shared<QorMisc::QorException>(QorDatastoreDoesNotExist, "table: a"),
              std::make_shared<QorMisc::QorException>(QorDatastoreDoesNotExist, "table: b")});
       },
       56, 56, 56, 56, 56},
      {"AggregateException of 56 and 57",
       [] {
         throw QorMisc::AggregateException(
             {std::make_shared<QorMisc::QorException>(QorDatastoreDoesNotExist, "table: a"),
              std::make_shared<QorMisc::QorException>(QorDatastoreCorrupted, "table: b")});
       },
       12, 12, 12, 12, 12},
      // A remoting failure keeps its code on the server; a client reports
      // every one as 50.
      {"RemotingException 44", [] { throw RemotingException(QorRemotingNoSessionCreated, "table: no session"); }, 44,
       44, 50, 50, 44},
      {"RemotingException of a socket call",
       [] { throw RemotingException(QorRemoteCommon::Remoting::SystemError{104}, "table: send failed"); }, 50, 50, 50,
       50, 50},
      // An asio transfer that failed: only the listener knows it for a socket
      // failure.
      {"boost::system::system_error",
       [] {
         throw boost::system::system_error(boost::system::errc::make_error_code(boost::system::errc::connection_reset),
                                           "table: asio read");
       },
       10, 50, 10, 10, 10},
      {"std::bad_alloc", [] { throw std::bad_alloc(); }, 122, 122, 122, 122, 122},
      {"std::bad_array_new_length", [] { throw std::bad_array_new_length(); }, 122, 122, 122, 122, 122},
      {"failed mapping", [] { throw std::ios_base::failure("failed mapping file /table/datastore"); }, 123, 123, 123,
       123, 123},
      {"another ios_base::failure", [] { throw std::ios_base::failure("table: read past the end"); }, 10, 10, 10, 10,
       10},
      {"std::runtime_error", [] { throw std::runtime_error("table: broken"); }, 10, 10, 10, 10, 10},
      {"a thrown int", [] { throw 42; }, 9, 9, 9, 9, 9},
  };
  return rows;
}

// The what() of the row's failure, or "" when it is no std::exception.
inline std::string WhatOf(const ExceptionCodeRow& row) {
  try {
    row.Throw();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return {};
}

}  // namespace QorTest
