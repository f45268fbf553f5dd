#pragma once
// Marks what ixo exports. The library is built with hidden visibility; only
// its C entry points leave it.

#define IXO_API __attribute__((visibility("default")))
