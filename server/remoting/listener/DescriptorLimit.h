#pragma once
// The process's limit of open descriptors, raised at a server's start: every
// socket a listener serves and every file a plug-in keeps open takes one, and
// the soft limit a login gives (often 1024) is far below what the
// administrator's hard limit allows. Raise sets the soft limit to the hard
// one (to the system's ceiling, fs.nr_open, when the hard limit is
// unlimited); what the plug-ins size from the limit is read after that.
//
// Errors: none thrown; a failed raise is reported in the result (Error),
// the limit left as it was.
//
// Thread safety: Raise changes the whole process; call it once at start,
// before any thread opens descriptors.

#include <cstdint>
#include <string>

namespace QorRemoteServer::Remoting {

struct DescriptorLimit {
  // The soft limit before and after (equal when nothing changed), and the
  // target; 0 where the limit could not be read.
  uint64_t Before = 0;
  uint64_t After = 0;
  uint64_t Target = 0;
  // errno of the failed getrlimit or setrlimit; 0 on success.
  int Error = 0;

  static DescriptorLimit Raise();

  // One line for the server's output: "open-file limit raised from 1024 to
  // 524288", "open-file limit 524288 (the hard limit)", or "could not raise
  // the open-file limit from 1024 to 524288: <system text>".
  std::string Describe() const;
};

}  // namespace QorRemoteServer::Remoting
