#pragma once
// A JSON configuration text as it may be written to a log: the values of the
// members that hold secrets ("metadataAccount", "miscAccount" and every
// "connectionString" and "password", at any depth; names compared without
// regard to case) are replaced by "***". The rest is kept as parsed (compact,
// members in their order).
//
// A text that does not parse as JSON is never echoed: the result is then
// "<configuration text not shown: not valid JSON>".

#include <string>

namespace QorServer {

std::string MaskConfigurationSecrets(const char* jsonText);

}  // namespace QorServer
