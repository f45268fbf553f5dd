/* A small file backup over TCP, written against the public C headers of Qor:
 * every regular file of a tree becomes one deduped file of 64 KiB blocks on a
 * running storage server, every directory a deduped-file directory; a restore
 * writes the tree back. Blocks the server has stored before (in this backup,
 * an earlier one, or any other client's) are not sent again.
 *
 *   file_backup backup  HOST PORT SOURCE-DIRECTORY BACKUP-NAME
 *   file_backup restore HOST PORT BACKUP-NAME TARGET-DIRECTORY
 *
 * Only regular files and directories are kept (their bytes and names, not
 * their owners, modes or times); a name holding a backslash fails the backup,
 * as the server reads it as a directory separator, and so does a name the
 * server keeps for files of its own (one ending .bmp, .ownbmp or .custommd,
 * or .dedupeddirmetadata and .dedupeddircustommetadata), saying so. Symbolic
 * links, devices, fifos and sockets are passed over, each named on stderr,
 * and the backup goes on; a hard-linked file is kept once per name (its
 * blocks are stored once). A file is read as it is while the backup runs:
 * nothing holds it still. A backup that fails leaves
 * what it stored under its name, and a restore of that name restores that part
 * without complaint: use a new name for the next attempt. A restore into a
 * directory that holds a symbolic link where a restored file or directory goes
 * fails there rather than write through the link. Exit status 0 on
 * success, 1 on a failure (the call and its error code go to stderr), 2 for
 * bad arguments (a PORT that is not a number from 1 to 65535 among them).
 *
 * Build: cc -std=c11 file_backup.c $(pkg-config --cflags --libs qor)
 */
#define _XOPEN_SOURCE 700

#include <qor/ApiClientExports.h>
#include <qor/RecordKeys.h>
#include <qor/RemoteClientExports.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum {
  BLOCK_SIZE = 64 * 1024, /* bytes per deduped-file position */
  BATCH_BLOCKS = 32,      /* positions per transaction */
  NAME_CAPACITY = 255,    /* deduped-file names, terminator included */
  FORMAT_ONE_ID_PER_BLOCK = 1,
};

typedef struct Backup {
  QorStorageApi* server;
  QorUuid client;       /* the session every call names */
  uint64_t transaction; /* the next transaction id */
} Backup;

/* The name of an error code, as qor/QorErrorCodes.h spells it. */
static const char* ErrorName(uint64_t code) {
  switch (code) {
#define QOR_ERROR_CODE_NAME(name, value) \
  case value:                            \
    return #name;
    QOR_ERROR_CODE_LIST(QOR_ERROR_CODE_NAME)
#undef QOR_ERROR_CODE_NAME
    default:
      return "an unknown code";
  }
}

static int Failed(const char* call, const char* what, uint64_t code) {
  fprintf(stderr, "file_backup: %s of %s failed with error %llu (%s)\n", call, what, (unsigned long long)code,
          ErrorName(code));
  return 1;
}

/* Why the server refuses the name `component` (one name, no separator) of a
 * file or directory, or NULL when it takes it: it keeps these names for files
 * of its own beside cumulative files and in every directory, and answers
 * only 8 (QorInvalidParameter) to a client that asks for one. `first` for the
 * first component of a backup name, where its deletion folder lies. */
static const char* RefusedNameCause(const char* component, int first) {
  static const char* const suffixes[] = {".bmp", ".ownbmp", ".custommd"};
  const size_t length = strlen(component);
  if (strcmp(component, ".dedupeddirmetadata") == 0 || strcmp(component, ".dedupeddircustommetadata") == 0) {
    return "the server keeps this name for the files of its directories";
  }
  if (first && strncmp(component, ".stortmp", 8) == 0) {
    return "the server keeps names beginning .stortmp at its root for deleted files";
  }
  for (size_t i = 0; i < sizeof(suffixes) / sizeof(suffixes[0]); ++i) {
    const size_t suffix = strlen(suffixes[i]);
    if (length >= suffix && strcmp(component + length - suffix, suffixes[i]) == 0) {
      return "the server keeps names ending .bmp, .ownbmp or .custommd for files of its own";
    }
  }
  return NULL;
}

/* Why the server refuses the part `part` (`length` bytes) of a backup name
   for what it is rather than what it is called, or NULL when it takes it: an
   empty part, ".", or "..". It answers only 8 (QorInvalidParameter) to them. */
static const char* RefusedPartCause(const char* part, size_t length) {
  if (length == 0) return "it has an empty part (a separator at its start or two in a row)";
  if (length == 1 && part[0] == '.') return "it has a part \".\", which the server does not take";
  if (length == 2 && part[0] == '.' && part[1] == '.') return "it has a part \"..\", which the server does not take";
  return NULL;
}

/* "name/" (or "name" and a backslash) names the backup "name": the names
   backed up or restored are joined to it, and a separator left at its end
   would make an empty part of each. */
static void DropTrailingSeparators(char* name) {
  for (size_t end = strlen(name); end > 1 && (name[end - 1] == '/' || name[end - 1] == '\\'); --end) {
    name[end - 1] = '\0';
  }
}

/* 0 when the server takes every component of the backup name `name`;
   otherwise says which one it refuses, and why, and answers 1. */
static int CheckBackupName(const char* name) {
  char component[NAME_CAPACITY];
  int first = 1;
  const char* at = name;
  /* The server drops one leading separator: "/name" is "name". */
  if (*at == '/' || *at == '\\') ++at;
  for (;;) {
    const size_t length = strcspn(at, "/\\");
    const char* cause = RefusedPartCause(at, length);
    if (cause == NULL && length < sizeof(component)) {
      memcpy(component, at, length);
      component[length] = '\0';
      cause = RefusedNameCause(component, first);
    }
    if (cause != NULL) {
      fprintf(stderr, "file_backup: the backup name %s cannot be used: %s\n", name, cause);
      return 1;
    }
    first = 0;
    at += length;
    if (*at == '\0') return 0;
    ++at;
  }
}

/* "<prefix>/<name>" into `out` (NAME_CAPACITY bytes); 0 when it does not fit. */
static int JoinName(char* out, const char* prefix, const char* name) {
  const int written = snprintf(out, NAME_CAPACITY, "%s/%s", prefix, name);
  return written > 0 && written < NAME_CAPACITY;
}

/* Stores `count` blocks of `data` (the last one `lastSize` bytes) at
 * positions first.. of `file`: the keys are matched first, and only the
 * blocks the server does not have yet are sent, in the same transaction. */
static int StoreBlocks(Backup* backup, QorDedupedFileHandle file, const char* name, uint64_t first, const uint8_t* data,
                       uint32_t count, uint32_t lastSize) {
  QorRecordKey keys[BATCH_BLOCKS];
  uint64_t errors[BATCH_BLOCKS];
  QorRecordMetadata missing[BATCH_BLOCKS];
  static uint8_t missingData[BATCH_BLOCKS * BLOCK_SIZE];
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t size = i + 1 == count ? lastSize : BLOCK_SIZE;
    if (QorComputeRecordKey(data + (size_t)i * BLOCK_SIZE, size, &keys[i]) != 0) {
      return Failed("QorComputeRecordKey", name, 0);
    }
  }
  /* One chunk: the records of this call go to `count` positions from `first`. */
  const QorChunkDescriptor chunk = {first, count, 0, 0};
  const uint64_t transaction = backup->transaction++;
  uint64_t code = MatchKeysIncRefsInDedupedFile(backup->server, &backup->client, keys, count, transaction, 0, file, 1,
                                                &chunk, errors);
  if (code != 0) return Failed("MatchKeysIncRefsInDedupedFile", name, code);

  /* Found (0, or 5 for a block this session stored moments ago) or not
   * found (1): the blocks not found are written, in position order. */
  uint32_t missingCount = 0;
  size_t missingBytes = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (errors[i] == QorNoError || errors[i] == QorRecordInPendingCache) continue;
    if (errors[i] != QorNoRecord) return Failed("MatchKeysIncRefsInDedupedFile", name, errors[i]);
    const uint32_t size = i + 1 == count ? lastSize : BLOCK_SIZE;
    memset(&missing[missingCount], 0, sizeof(missing[missingCount]));
    missing[missingCount].Key = keys[i];
    missing[missingCount].DataSize = size;
    memcpy(missingData + missingBytes, data + (size_t)i * BLOCK_SIZE, size);
    missingBytes += size;
    ++missingCount;
  }
  if (missingCount == 0) return 0;
  code = WriteRawDataInDedupedFile(backup->server, &backup->client, missingData, NULL, missing, (int32_t)missingCount,
                                   transaction, file, 1, &chunk, (int32_t)missingBytes, 1, errors, BLOCK_SIZE, NULL);
  if (code != 0) return Failed("WriteRawDataInDedupedFile", name, code);
  for (uint32_t i = 0; i < missingCount; ++i) {
    if (errors[i] != QorNoError && errors[i] != QorRecordInPendingCache) {
      return Failed("WriteRawDataInDedupedFile", name, errors[i]);
    }
  }
  return 0;
}

static int BackupFile(Backup* backup, const char* path, const char* name, uint64_t size) {
  static uint8_t data[BATCH_BLOCKS * BLOCK_SIZE];
  const int descriptor = open(path, O_RDONLY);
  if (descriptor < 0) {
    fprintf(stderr, "file_backup: cannot read %s: %s\n", path, strerror(errno));
    return 1;
  }
  const uint64_t blocks = (size + BLOCK_SIZE - 1) / BLOCK_SIZE;
  QorDedupedFileHandle file;
  uint64_t code = CreateDedupedFile(backup->server, &backup->client, name, &file, blocks, size, FORMAT_ONE_ID_PER_BLOCK,
                                    BLOCK_SIZE);
  int failed = code != 0 ? Failed("CreateDedupedFile", name, code) : 0;
  for (uint64_t first = 0; !failed && first < blocks; first += BATCH_BLOCKS) {
    const uint32_t count = (uint32_t)(blocks - first < BATCH_BLOCKS ? blocks - first : BATCH_BLOCKS);
    const uint64_t offset = first * BLOCK_SIZE;
    const size_t wanted =
        (size_t)(size - offset < (uint64_t)count * BLOCK_SIZE ? size - offset : (uint64_t)count * BLOCK_SIZE);
    size_t done = 0;
    while (done < wanted) {
      const ssize_t got = pread(descriptor, data + done, wanted - done, (off_t)(offset + done));
      if (got <= 0) {
        fprintf(stderr, "file_backup: cannot read %s: %s\n", path, got < 0 ? strerror(errno) : "it shrank");
        failed = 1;
        break;
      }
      done += (size_t)got;
    }
    if (!failed) {
      const uint32_t lastSize = (uint32_t)(wanted - (size_t)(count - 1) * BLOCK_SIZE);
      failed = StoreBlocks(backup, file, name, first, data, count, lastSize);
    }
  }
  close(descriptor);
  if (code == 0) {
    const uint64_t closed = CloseDedupedFile(backup->server, &backup->client, file);
    if (!failed && closed != 0) failed = Failed("CloseDedupedFile", name, closed);
  }
  return failed;
}

/* Backs up the entries of `directory` into the deduped directory `name`. */
static int BackupDirectory(Backup* backup, const char* directory, const char* name) {
  /* Opened first: a source that cannot be listed leaves no directory behind
     on the server, so the same backup name can be used again. */
  DIR* listing = opendir(directory);
  if (listing == NULL) {
    fprintf(stderr, "file_backup: cannot list %s: %s\n", directory, strerror(errno));
    return 1;
  }
  const uint64_t code = CreateDirectoryA(backup->server, &backup->client, name);
  if (code != 0) {
    closedir(listing);
    return Failed("CreateDirectoryA", name, code);
  }
  int failed = 0;
  for (struct dirent* entry = readdir(listing); !failed && entry != NULL; entry = readdir(listing)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    char path[4096];
    char child[NAME_CAPACITY];
    struct stat status;
    if (snprintf(path, sizeof(path), "%s/%s", directory, entry->d_name) >= (int)sizeof(path) ||
        !JoinName(child, name, entry->d_name)) {
      fprintf(stderr, "file_backup: %s/%s: the name is too long\n", directory, entry->d_name);
      failed = 1;
    } else if (strchr(entry->d_name, '\\') != NULL) {
      /* The server separates directories by a backslash as by a slash: the
         file would come back under another name, in a directory of its own. */
      fprintf(stderr, "file_backup: %s/%s: a name with a backslash cannot be kept\n", directory, entry->d_name);
      failed = 1;
    } else if (RefusedNameCause(entry->d_name, 0) != NULL) {
      /* Said here, with its cause: the server would answer only 8. */
      fprintf(stderr, "file_backup: %s/%s: the name cannot be kept: %s\n", directory, entry->d_name,
              RefusedNameCause(entry->d_name, 0));
      failed = 1;
    } else if (lstat(path, &status) != 0) {
      fprintf(stderr, "file_backup: cannot stat %s: %s\n", path, strerror(errno));
      failed = 1;
    } else if (S_ISDIR(status.st_mode)) {
      failed = BackupDirectory(backup, path, child);
    } else if (S_ISREG(status.st_mode)) {
      failed = BackupFile(backup, path, child, (uint64_t)status.st_size);
    } else {
      /* Not kept, but said: a restore will not bring it back. */
      fprintf(stderr, "file_backup: %s: not backed up (%s)\n", path,
              S_ISLNK(status.st_mode)    ? "a symbolic link"
              : S_ISFIFO(status.st_mode) ? "a fifo"
              : S_ISSOCK(status.st_mode) ? "a socket"
                                         : "a device");
    }
  }
  closedir(listing);
  return failed;
}

static int RestoreFile(Backup* backup, const char* name, const char* path) {
  QorDedupedFileInfo info;
  uint64_t code = OpenDedupedFileReadOnly(backup->server, &backup->client, name, &info);
  if (code != 0) return Failed("OpenDedupedFileReadOnly", name, code);
  const QorDedupedFileHandle file = {(uint64_t)info.Handle, info.Mode};
  /* Not through a symbolic link found in the target: it would truncate and
     overwrite a file elsewhere, one the restore was never asked to touch. */
  const int descriptor = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  int failed = 0;
  if (descriptor < 0) {
    if (errno == ELOOP) {
      fprintf(stderr, "file_backup: cannot write %s: it is a symbolic link, not followed\n", path);
    } else {
      fprintf(stderr, "file_backup: cannot write %s: %s\n", path, strerror(errno));
    }
    failed = 1;
  }
  static uint8_t data[BATCH_BLOCKS * BLOCK_SIZE];
  QorRecordMetadata metadata[BATCH_BLOCKS];
  uint64_t errors[BATCH_BLOCKS];
  uint64_t written = 0;
  for (uint64_t first = 0; !failed && first < info.BlockCount; first += BATCH_BLOCKS) {
    const uint32_t count = (uint32_t)(info.BlockCount - first < BATCH_BLOCKS ? info.BlockCount - first : BATCH_BLOCKS);
    const QorChunkDescriptor chunk = {first, count, 0, 0};
    int32_t length = 0;
    code = ReadRawDataInDedupedFile(backup->server, &backup->client, file, 1, &chunk, BLOCK_SIZE, (int32_t)count, data,
                                    metadata, &length, errors);
    if (code != 0) {
      failed = Failed("ReadRawDataInDedupedFile", name, code);
      break;
    }
    /* The blocks come back to back, each of its stored size. */
    size_t at = 0;
    for (uint32_t i = 0; !failed && i < count; ++i) {
      if (errors[i] != QorNoError) {
        failed = Failed("ReadRawDataInDedupedFile", name, errors[i]);
        break;
      }
      const uint32_t size = metadata[i].DataSize;
      if (at + size > (size_t)length || written + size > info.FileSize) {
        fprintf(stderr, "file_backup: %s: the server answered more bytes than the file holds\n", name);
        failed = 1;
        break;
      }
      if (pwrite(descriptor, data + at, size, (off_t)written) != (ssize_t)size) {
        fprintf(stderr, "file_backup: cannot write %s: %s\n", path, strerror(errno));
        failed = 1;
      }
      at += size;
      written += size;
    }
  }
  if (!failed && written != info.FileSize) {
    fprintf(stderr, "file_backup: %s: %llu of %llu bytes restored\n", name, (unsigned long long)written,
            (unsigned long long)info.FileSize);
    failed = 1;
  }
  if (descriptor >= 0 && close(descriptor) != 0 && !failed) {
    fprintf(stderr, "file_backup: cannot write %s: %s\n", path, strerror(errno));
    failed = 1;
  }
  code = CloseDedupedFile(backup->server, &backup->client, file);
  if (!failed && code != 0) failed = Failed("CloseDedupedFile", name, code);
  return failed;
}

/* Restores the deduped directory `name` into `directory`; `nested` for a
   directory of the tree restored, 0 for the target named by the user. */
static int RestoreDirectory(Backup* backup, const char* name, const char* directory, int nested) {
  if (mkdir(directory, 0755) != 0) {
    struct stat status;
    if (errno != EEXIST) {
      fprintf(stderr, "file_backup: cannot make %s: %s\n", directory, strerror(errno));
      return 1;
    }
    /* A symbolic link found where a restored directory goes is not followed:
       the files restored into it would land, and overwrite, elsewhere. */
    if (nested && (lstat(directory, &status) != 0 || !S_ISDIR(status.st_mode))) {
      fprintf(stderr, "file_backup: cannot make %s: something other than a directory is there\n", directory);
      return 1;
    }
  }
  enum { PAGE = 64 };
  QorDedupedFileSystemEntry entries[PAGE];
  uint64_t cursor = 0;
  for (;;) {
    uint64_t count = 0;
    const uint64_t before = cursor;
    const uint64_t code =
        ListDedupeFiles(backup->server, &backup->client, name, 1, 1, 0, PAGE, &cursor, &count, entries);
    if (code != 0) return Failed("ListDedupeFiles", name, code);
    for (uint64_t i = 0; i < count; ++i) {
      char child[NAME_CAPACITY];
      char path[4096];
      /* A name comes from the server: one that is no single name here would
         put what it restores outside the target. */
      const char* entry = entries[i].Name;
      if (entry[0] == '\0' || strcmp(entry, ".") == 0 || strcmp(entry, "..") == 0 || strchr(entry, '/') != NULL) {
        fprintf(stderr, "file_backup: %s: the server listed the entry \"%s\", which is no name here\n", name, entry);
        return 1;
      }
      if (!JoinName(child, name, entries[i].Name) ||
          snprintf(path, sizeof(path), "%s/%s", directory, entries[i].Name) >= (int)sizeof(path)) {
        fprintf(stderr, "file_backup: %s/%s: the name is too long\n", name, entries[i].Name);
        return 1;
      }
      const int failed = entries[i].EntryType == DfsetDirectory ? RestoreDirectory(backup, child, path, 1)
                                                                : RestoreFile(backup, child, path);
      if (failed) return failed;
    }
    /* The cursor also passes names the listing leaves out, so a short page
       is no end: the end is a call that leaves the cursor where it was. */
    if (cursor == before) return 0;
  }
}

/* 0 when the backup `name` is a directory on the server; otherwise says so
   and answers 1. A listing of a directory that does not exist is empty, not
   an error, so the name is looked for in the listing of its parent. */
static int FindBackup(Backup* backup, const char* name) {
  char parent[NAME_CAPACITY];
  const size_t length = strlen(name);
  if (length == 0 || length >= sizeof(parent)) {
    fprintf(stderr, "file_backup: the backup name \"%s\" is empty or too long\n", name);
    return 1;
  }
  memcpy(parent, name, length + 1);
  size_t end = length;
  while (end > 0 && (parent[end - 1] == '/' || parent[end - 1] == '\\')) parent[--end] = '\0';
  size_t start = end;
  while (start > 0 && parent[start - 1] != '/' && parent[start - 1] != '\\') --start;
  char last[NAME_CAPACITY];
  memcpy(last, parent + start, end - start + 1);
  if (start == 0) {
    strcpy(parent, "/");
  } else {
    parent[start - 1] = '\0';
  }
  enum { PAGE = 64 };
  QorDedupedFileSystemEntry entries[PAGE];
  uint64_t cursor = 0;
  for (;;) {
    uint64_t count = 0;
    const uint64_t before = cursor;
    const uint64_t code = ListDedupeFiles(backup->server, &backup->client, parent[0] != '\0' ? parent : "/", 1, 1, 0,
                                          PAGE, &cursor, &count, entries);
    if (code != 0) return Failed("ListDedupeFiles", parent, code);
    for (uint64_t i = 0; i < count; ++i) {
      if (strcmp(entries[i].Name, last) != 0) continue;
      if (entries[i].EntryType == DfsetDirectory) return 0;
      fprintf(stderr, "file_backup: %s is a file on the server, not a backup\n", name);
      return 1;
    }
    if (cursor == before) break;
  }
  fprintf(stderr, "file_backup: there is no backup named %s on the server\n", name);
  return 1;
}

/* The port argument: a decimal number from 1 to 65535, nothing else. A typo
   such as "666x" or "abc" would otherwise reach Connect as another port, or
   as 0, and come back as a connection failure that hides the typo. */
static int ParsePort(const char* text, int32_t* port) {
  if (text[0] < '0' || text[0] > '9') return 0;
  errno = 0;
  char* end = NULL;
  const unsigned long value = strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 1 || value > 65535) return 0;
  *port = (int32_t)value;
  return 1;
}

/* Connect's failure in the words a user acts on: the host and port tried and
   what went wrong there. */
static int ConnectFailed(const char* host, int32_t port, uint64_t code) {
  const char* cause = code == QorInvalidParameter ? "the host name does not resolve"
                      : code == QorRemotingGeneralCommunicationError
                          ? "no storage server answered there (is qor_server running and listening on that address "
                            "and port?)"
                          : "the connection failed";
  fprintf(stderr, "file_backup: cannot connect to %s port %d: %s; error %llu (%s)\n", host, (int)port, cause,
          (unsigned long long)code, ErrorName(code));
  return 1;
}

static int NewClientId(QorUuid* id) {
  const int random = open("/dev/urandom", O_RDONLY);
  const int ok = random >= 0 && read(random, id->Bytes, sizeof(id->Bytes)) == (ssize_t)sizeof(id->Bytes);
  if (random >= 0) close(random);
  if (!ok) fprintf(stderr, "file_backup: cannot read /dev/urandom\n");
  return ok;
}

int main(int argc, char** argv) {
  static const char* const usage =
      "usage: file_backup backup HOST PORT SOURCE-DIRECTORY BACKUP-NAME\n"
      "       file_backup restore HOST PORT BACKUP-NAME TARGET-DIRECTORY\n";
  if (argc != 6 || (strcmp(argv[1], "backup") != 0 && strcmp(argv[1], "restore") != 0)) {
    fputs(usage, stderr);
    return 2;
  }
  int32_t port = 0;
  if (!ParsePort(argv[3], &port)) {
    fprintf(stderr, "file_backup: PORT must be a number from 1 to 65535, not \"%s\"\n%s", argv[3], usage);
    return 2;
  }
  Backup backup = {NULL, {{0}}, 1};
  if (!NewClientId(&backup.client)) return 1;
  uint64_t code = Connect(argv[2], port, 2, &backup.server);
  if (code != 0) return ConnectFailed(argv[2], port, code);
  int failed;
  if (strcmp(argv[1], "backup") == 0) {
    DropTrailingSeparators(argv[5]);
    failed = CheckBackupName(argv[5]) || BackupDirectory(&backup, argv[4], argv[5]);
    /* The session's records are stored for good once its last flush returns. */
    QorWriteSessionStats statistics;
    code = Flush(backup.server, &backup.client, 1, &statistics);
    if (!failed && code != 0) failed = Failed("Flush", argv[5], code);
  } else {
    DropTrailingSeparators(argv[4]);
    /* A name no backup can have is said so, not looked for. */
    failed = CheckBackupName(argv[4]) || FindBackup(&backup, argv[4]) || RestoreDirectory(&backup, argv[4], argv[5], 0);
  }
  code = Disconnect(backup.server);
  if (!failed && code != 0) failed = Failed("Disconnect", argv[2], code);
  return failed;
}
