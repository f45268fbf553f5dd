#pragma once
// Marks what qor_data_processor exports. The library is built with hidden
// visibility; only its C entry points, the pipeline class and the pipeline's
// exception class are visible to the processes that load it. The exception
// class must be exported for its type to be caught across library boundaries.

#define QOR_DATA_PROCESSOR_API __attribute__((visibility("default")))
