// The order of ICoreClient's slots is the library's binary interface: a host
// built against the table calls slot n by its position, so a declaration
// moved in the header would call the wrong operation. The positions are
// read from the member pointers (Itanium C++ ABI: a virtual member pointer
// holds 1 + the slot's byte offset in the table).

#include "qor/ICoreClient.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace CoreClientSlotTableTestNames {

// Reads a slot's index out of the bytes of a member pointer, without an object and without a call.
// It is a template because each operation's signature gives its pointer a type of its own. With
// 8-byte pointers, qor_connect in slot 2 lies at byte 16 of the table and is held as 17; (17 - 1)
// / 8 gives 2 again.
template <typename MemberPointer>
size_t SlotOf(MemberPointer pointer) {
  // Mirrors the two words of a member function pointer: the function's address or the marked table
  // offset, then the adjustment of `this`.
  struct Representation {
    uintptr_t Pointer;
    // Not used in the calculation, but without it the struct would be smaller than the member
    // pointer and the size check would fail.
    ptrdiff_t Adjustment;
  };
  // Stops the build where member pointers have another size, instead of letting the copy below
  // read a layout that does not apply.
  static_assert(sizeof(MemberPointer) == sizeof(Representation));
  Representation representation{};
  // The language has no cast from a member pointer to an integer, and reading it through another
  // type would be undefined, so the bytes are copied.
  std::memcpy(&representation, &pointer, sizeof(representation));
  // Table offsets are multiples of the pointer size, so the added 1 is all that may remain. This
  // is an EXPECT because the fatal ASSERT macros only work in functions returning void; after a
  // failure the index is still computed and compared by the caller.
  EXPECT_EQ(representation.Pointer % sizeof(void*), 1u);
  // Takes the mark off, then turns bytes into entries: for the last slot, (489 - 1) / 8 is 61.
  return (representation.Pointer - 1) / sizeof(void*);
}

// The expected positions are written out by hand and not derived from the order of the rows. A
// declaration inserted before qor_flush would move it from 28 to 29, and every slot behind it
// would fail along with it.
TEST(CoreClientSlotTable, EverySlotSitsAtItsPosition) {
  struct Slot {
    size_t Actual;
    size_t Expected;
    // Shown on a failure, where two numbers alone would not tell which operation moved.
    const char* Name;
  };
  // The rows whose names end in a number sit at exactly that position, such as qor_noop_progress_9
  // in slot 9. They must stay declared, because dropping one moves all later operations up by one.
  // A virtual destructor declared first would also shift the table: it takes two entries in this
  // ABI, so qor_initialize would land in slot 2. A new operation belongs behind slot 61, with a
  // row of its own.
  const Slot slots[] = {
      {SlotOf(&ICoreClient::qor_initialize), 0, "qor_initialize"},
      {SlotOf(&ICoreClient::qor_set_log_callback), 1, "qor_set_log_callback"},
      {SlotOf(&ICoreClient::qor_connect), 2, "qor_connect"},
      {SlotOf(&ICoreClient::qor_start_builtin_server), 3, "qor_start_builtin_server"},
      {SlotOf(&ICoreClient::qor_remove_instance), 4, "qor_remove_instance"},
      {SlotOf(&ICoreClient::qor_cleanup_remote_resources), 5, "qor_cleanup_remote_resources"},
      {SlotOf(&ICoreClient::qor_update_configuration), 6, "qor_update_configuration"},
      {SlotOf(&ICoreClient::qor_shutdown), 7, "qor_shutdown"},
      {SlotOf(&ICoreClient::qor_is_clean_shutdown), 8, "qor_is_clean_shutdown"},
      {SlotOf(&ICoreClient::qor_noop_progress_9), 9, "qor_noop_progress_9"},
      {SlotOf(&ICoreClient::qor_noop_progress_10), 10, "qor_noop_progress_10"},
      {SlotOf(&ICoreClient::qor_write_records), 11, "qor_write_records"},
      {SlotOf(&ICoreClient::qor_write_raw_records), 12, "qor_write_raw_records"},
      {SlotOf(&ICoreClient::qor_read_records), 13, "qor_read_records"},
      {SlotOf(&ICoreClient::qor_read_raw_records), 14, "qor_read_raw_records"},
      {SlotOf(&ICoreClient::qor_delete_records), 15, "qor_delete_records"},
      {SlotOf(&ICoreClient::qor_read_keys), 16, "qor_read_keys"},
      {SlotOf(&ICoreClient::qor_read_metadata), 17, "qor_read_metadata"},
      {SlotOf(&ICoreClient::qor_match_keys), 18, "qor_match_keys"},
      {SlotOf(&ICoreClient::qor_increment_refs), 19, "qor_increment_refs"},
      {SlotOf(&ICoreClient::qor_match_keys_increment_refs), 20, "qor_match_keys_increment_refs"},
      {SlotOf(&ICoreClient::qor_noop_true_21), 21, "qor_noop_true_21"},
      {SlotOf(&ICoreClient::qor_noop_true_22), 22, "qor_noop_true_22"},
      {SlotOf(&ICoreClient::qor_get_statistics), 23, "qor_get_statistics"},
      {SlotOf(&ICoreClient::qor_noop_false_24), 24, "qor_noop_false_24"},
      {SlotOf(&ICoreClient::qor_determine_unbuffered_access_size), 25, "qor_determine_unbuffered_access_size"},
      {SlotOf(&ICoreClient::qor_noop_false_26), 26, "qor_noop_false_26"},
      {SlotOf(&ICoreClient::qor_noop_false_27), 27, "qor_noop_false_27"},
      {SlotOf(&ICoreClient::qor_flush), 28, "qor_flush"},
      {SlotOf(&ICoreClient::qor_persist_dedupe_cache), 29, "qor_persist_dedupe_cache"},
      {SlotOf(&ICoreClient::qor_get_dedupe_cache_properties), 30, "qor_get_dedupe_cache_properties"},
      {SlotOf(&ICoreClient::qor_get_persist_threshold), 31, "qor_get_persist_threshold"},
      {SlotOf(&ICoreClient::qor_set_persist_threshold), 32, "qor_set_persist_threshold"},
      {SlotOf(&ICoreClient::qor_start_resizing_builtin_dedupe_cache), 33, "qor_start_resizing_builtin_dedupe_cache"},
      {SlotOf(&ICoreClient::qor_get_resize_dedupe_cache_progress), 34, "qor_get_resize_dedupe_cache_progress"},
      {SlotOf(&ICoreClient::qor_noop_false_35), 35, "qor_noop_false_35"},
      {SlotOf(&ICoreClient::qor_noop_false_36), 36, "qor_noop_false_36"},
      {SlotOf(&ICoreClient::qor_noop_false_37), 37, "qor_noop_false_37"},
      {SlotOf(&ICoreClient::qor_noop_progress_38), 38, "qor_noop_progress_38"},
      {SlotOf(&ICoreClient::qor_create_crypto_context), 39, "qor_create_crypto_context"},
      {SlotOf(&ICoreClient::qor_destroy_crypto_context), 40, "qor_destroy_crypto_context"},
      {SlotOf(&ICoreClient::qor_aes256_rekey), 41, "qor_aes256_rekey"},
      {SlotOf(&ICoreClient::qor_generate_md5_key), 42, "qor_generate_md5_key"},
      {SlotOf(&ICoreClient::qor_check_integrity), 43, "qor_check_integrity"},
      {SlotOf(&ICoreClient::qor_noop_progress_44), 44, "qor_noop_progress_44"},
      {SlotOf(&ICoreClient::qor_zero_info_45), 45, "qor_zero_info_45"},
      {SlotOf(&ICoreClient::qor_noop_false_46), 46, "qor_noop_false_46"},
      {SlotOf(&ICoreClient::qor_compute_records_metadata), 47, "qor_compute_records_metadata"},
      {SlotOf(&ICoreClient::qor_read_records_data), 48, "qor_read_records_data"},
      {SlotOf(&ICoreClient::qor_determine_fs_sizes), 49, "qor_determine_fs_sizes"},
      {SlotOf(&ICoreClient::qor_create_simple_file), 50, "qor_create_simple_file"},
      {SlotOf(&ICoreClient::qor_create_simple_file_with_backing_local_file), 51,
       "qor_create_simple_file_with_backing_local_file"},
      {SlotOf(&ICoreClient::qor_open_simple_file), 52, "qor_open_simple_file"},
      {SlotOf(&ICoreClient::qor_open_simple_file_with_backing_local_file), 53,
       "qor_open_simple_file_with_backing_local_file"},
      {SlotOf(&ICoreClient::qor_close_simple_file), 54, "qor_close_simple_file"},
      {SlotOf(&ICoreClient::qor_get_simple_file_size), 55, "qor_get_simple_file_size"},
      {SlotOf(&ICoreClient::qor_delete_simple_file), 56, "qor_delete_simple_file"},
      {SlotOf(&ICoreClient::qor_read_simple_file_chunked), 57, "qor_read_simple_file_chunked"},
      {SlotOf(&ICoreClient::qor_read_simple_file), 58, "qor_read_simple_file"},
      {SlotOf(&ICoreClient::qor_write_simple_file_chunked), 59, "qor_write_simple_file_chunked"},
      {SlotOf(&ICoreClient::qor_write_simple_file), 60, "qor_write_simple_file"},
      {SlotOf(&ICoreClient::qor_flush_simple_file), 61, "qor_flush_simple_file"},
  };
  // The loop only checks rows that are present, so a row lost from the table would go unnoticed
  // without this count. Positions 0 to 61 make 62 rows; adding an operation means raising the
  // number.
  static_assert(sizeof(slots) / sizeof(slots[0]) == 62);
  // The loop goes on after a mismatch, so a shift lists all the slots it touched and the first
  // name printed is where it began.
  for (const auto& slot : slots) EXPECT_EQ(slot.Actual, slot.Expected) << slot.Name;
}

}  // namespace CoreClientSlotTableTestNames
