#pragma once
// A bound on the array elements of one reply on one Redis connection.
//
// The client library (hiredis 0.14) allocates an array's slots from its "*N"
// header alone, before any element has arrived, and frees an unfinished
// reply by visiting every slot: a broken or hostile instance answering
// "*2000000000" makes 13 bytes cost 16 GB. Installed on a connection, the
// budget refuses an array header that would take the reply past the elements
// its command can bring (summed over the reply's nested arrays); the library
// then fails the reply before allocating, as it does when out of memory, and
// the connection reports an error, which the client treats as no usable
// answer (a fresh connection for the next try).
//
// Start sets the budget for the next reply; Refused tells whether the last
// reply was refused by it, and with how many elements its header asked for.
//
// Thread safety: none; one connection's budget is used under the lock that
// guards the connection. It must outlive every connection it is installed on.

#include <cstddef>

struct redisContext;
struct redisReadTask;
struct redisReplyObjectFunctions;

namespace Redis {

class ReplyElementBudget {
 public:
  // Replaces the reader's reply builders of `context` by bounded ones that
  // hand everything else to the library's own. Before any reply is read.
  void Install(redisContext& context);
  // The next reply may hold at most `elements` array elements in all.
  void Start(size_t elements);
  // True when the budget refused a header of the reply since the last Start.
  bool Refused() const { return refusedHeader_ != 0; }
  // The element count the refused header asked for (0 when none was).
  long long RefusedHeader() const { return refusedHeader_; }
  size_t GetBudget() const { return budget_; }

 private:
  static void* CreateString(const redisReadTask* task, char* text, size_t length);
  static void* CreateArray(const redisReadTask* task, int elements);
  static void* CreateInteger(const redisReadTask* task, long long value);
  static void* CreateNil(const redisReadTask* task);

  size_t budget_ = 0;
  size_t left_ = 0;
  long long refusedHeader_ = 0;
  // The library's own builders, as the last connection installed on had
  // them.
  const redisReplyObjectFunctions* library_ = nullptr;
};

}  // namespace Redis
