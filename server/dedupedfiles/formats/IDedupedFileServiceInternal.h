#pragma once
// The deduped file service as the cumulative reader/writers call back into
// it: they hold their parent and children open while they change them, and
// serialise structural changes of a family of files.
//
// Thread safety: any thread. Lock order: the relatives lock (LockRelatives)
// before the service's own mutex; OpenRelatives and CloseRelatives take only
// the latter.

#include "qor/WriteSession.h"

#include <mutex>
#include <string>
#include <vector>

namespace QorCore::DedupedFileIo {

class IDedupeFileCumulative;

class IDedupedFileServiceInternal {
 public:
  virtual ~IDedupedFileServiceInternal() = default;

  // Holds the parent (an empty name for none) and each child open as a
  // relative and hands out their reader/writers, which stay valid until
  // CloseRelatives. A relative that is not cumulative fails the assertion
  // "parent != nullptr" or "child != nullptr" (76).
  virtual void OpenRelatives(const std::string& parentName, IDedupeFileCumulative*& parent,
                             const std::vector<std::string>& childNames, std::vector<IDedupeFileCumulative*>& children,
                             const QorRemoteCommon::WriteSession& session) = 0;
  // Gives the holds of OpenRelatives back, by the names the files have now;
  // 86 for a name not open. A file marked for deletion whose last hold this
  // was goes to the deletion queue.
  virtual void CloseRelatives(const std::string& parentName, const std::vector<std::string>& childNames,
                              const QorRemoteCommon::WriteSession& session) = 0;
  // The same, by the reader/writers OpenRelatives handed out (a null parent
  // for none): a relative renamed since is still found; 86 for one not open.
  virtual void CloseRelatives(IDedupeFileCumulative* parent, const std::vector<IDedupeFileCumulative*>& children,
                              const QorRemoteCommon::WriteSession& session) = 0;
  virtual std::unique_lock<std::mutex> LockRelatives() = 0;
};

}  // namespace QorCore::DedupedFileIo
