/* A C11 program that includes the client headers and calls through them:
 * the calls that need no server answer by the rules of their headers. */
#include <qor/ApiClientExports.h>
#include <qor/RecordKeys.h>
#include <qor/RemoteClientExports.h>

#include <stdio.h>
#include <string.h>

static int failures = 0;

static void Expect(int condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "failed: %s\n", what);
    ++failures;
  }
}

int main(void) {
  /* The key of "abc": zeros, then MD5("abc") = 900150983cd24fb0d6963f7d28e17f72. */
  static const uint8_t md5[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                  0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  static const uint8_t zeros[32] = {0};
  QorRecordKey key;
  memset(&key, 0xAA, sizeof(key));
  Expect(QorComputeRecordKey("abc", 3, &key) == 0, "QorComputeRecordKey succeeds");
  Expect(memcmp(key.Bytes, zeros, 32) == 0, "key bytes 0-31 are zero");
  Expect(memcmp(key.Bytes + 32, md5, 16) == 0, "key bytes 32-47 are the MD5");
  Expect(QorComputeRecordKey("abc", 3, NULL) != 0, "a null key is refused");

  /* Nothing listens on port 1: the connection fails (50) and the handle
   * stays untouched. */
  QorStorageApi* server = NULL;
  Expect(Connect("127.0.0.1", 1, 1, &server) == QorRemotingGeneralCommunicationError, "Connect to a closed port");
  Expect(server == NULL, "no handle after a failed Connect");
  Expect(Connect("127.0.0.1", 70000, 1, &server) == QorInvalidParameter, "a port out of range");
  Expect(Disconnect(NULL) == QorNoError, "Disconnect of nothing");

  /* Every flat export refuses a null handle with 8 before any call. */
  QorUuid client;
  memset(&client, 7, sizeof(client));
  QorRecordMetadata metadata;
  memset(&metadata, 0, sizeof(metadata));
  QorRecordId id;
  uint64_t error = 0;
  Expect(WriteRawRecords(NULL, &client, 1, (const uint8_t*)"abc", 3, 1, &metadata, NULL, &id, &error, 3) ==
             QorInvalidParameter,
         "WriteRawRecords without a handle");
  QorWriteSessionStats statistics;
  Expect(Flush(NULL, &client, 1, &statistics) == QorInvalidParameter, "Flush without a handle");
  QorDedupedFileHandle file = {0, 0};
  const QorChunkDescriptor chunk = {0, 1, 0, 0};
  Expect(MatchKeysIncRefsInDedupedFile(NULL, &client, &key, 1, 1, 0, file, 1, &chunk, &error) == QorInvalidParameter,
         "MatchKeysIncRefsInDedupedFile without a handle");
  QorDedupedFileSystemEntry entries[2];
  uint64_t cursor = 0;
  uint64_t count = 0;
  Expect(ListDedupeFiles(NULL, &client, "x", 1, 1, 0, 2, &cursor, &count, entries) == QorInvalidParameter,
         "ListDedupeFiles without a handle");
  Expect(DfsetDirectory == 2 && IfJolvBase == 1, "the enumerators have their values");
  return failures == 0 ? 0 : 1;
}
