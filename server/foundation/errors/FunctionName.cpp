#include "server/foundation/errors/FunctionName.h"

namespace QorMisc {

std::string QualifiedFunctionName(std::string_view signature) {
  // Template bindings come last: "... [with T = int]".
  if (auto with = signature.find(" [with "); with != std::string_view::npos) signature = signature.substr(0, with);
  // A lambda's signature is its enclosing function's followed by "::<lambda(...)>".
  if (auto lambda = signature.find("::<lambda"); lambda != std::string_view::npos) {
    signature = signature.substr(0, lambda);
  }
  // The parameter list ends at the last ')'; qualifiers may follow it.
  auto close = signature.rfind(')');
  if (close == std::string_view::npos) return std::string(signature);
  int depth = 0;
  size_t open = std::string_view::npos;
  for (size_t i = close + 1; i-- > 0;) {
    if (signature[i] == ')') ++depth;
    if (signature[i] == '(' && --depth == 0) {
      open = i;
      break;
    }
  }
  if (open == std::string_view::npos) return std::string(signature);
  // The name starts after the last blank outside template brackets and parentheses.
  size_t begin = 0;
  depth = 0;
  for (size_t i = open; i-- > 0;) {
    const char c = signature[i];
    if (c == '>' || c == ')') ++depth;
    if (c == '<' || c == '(') --depth;
    if (c == ' ' && depth == 0) {
      begin = i + 1;
      break;
    }
  }
  std::string_view name = signature.substr(begin, open - begin);
  while (!name.empty() && (name.front() == '*' || name.front() == '&')) name.remove_prefix(1);
  return std::string(name);
}

}  // namespace QorMisc
