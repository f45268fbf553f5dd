// The page-blob file factory on the storage emulator: paths and their
// refusals, opening rules, listing, removal, renames (copy states through a
// transport that rewrites the emulator's answers, since it copies at once),
// and the conversion of failures scripted in front of it.

#include "plugins/azure/FileFactoryPageBlobBased.h"
#include "plugins/azure/storage/BlobClient.h"
#include "plugins/azure/storage/CurlHttpTransport.h"
#include "plugins/azure/storage/StorageAccount.h"
#include "plugins/azure/storage/tests/support/AzuriteAccount.h"
#include "plugins/azure/storage/tests/support/ScriptedHttpTransport.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/QorException.h"
#include "tests/support/LogCapture.h"
#include "tests/fakes/SessionStatsOnly.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace FileFactoryPageBlobBasedTest {

using QorAzure::Filesystem::FileFactoryPageBlobBased;
using QorAzureStorage::HttpRequest;
using QorAzureStorage::HttpResponse;
using QorMisc::Filesystem::CreateMode;
using QorMisc::Filesystem::FileIoOrigin;
using QorMisc::Filesystem::OpenMode;
using QorTest::ScriptedOutcome;
using testing::ElementsAre;
using testing::UnorderedElementsAre;

// Passes requests on and lets a test change the answers.
class RewritingTransport : public QorAzureStorage::IHttpTransport {
 public:
  explicit RewritingTransport(std::shared_ptr<QorAzureStorage::IHttpTransport> inner) : inner_(std::move(inner)) {}
  HttpResponse Send(const HttpRequest& request) override {
    HttpResponse response = inner_->Send(request);
    // The first answer lost and the request sent again, as curl does on a
    // new connection when the server closed the old one without answering.
    if (replay && replay(request)) response = inner_->Send(request);
    if (rewrite) rewrite(request, response);
    return response;
  }
  std::function<void(const HttpRequest&, HttpResponse&)> rewrite;
  std::function<bool(const HttpRequest&)> replay;

 private:
  std::shared_ptr<QorAzureStorage::IHttpTransport> inner_;
};

void SetHeader(HttpResponse& response, const std::string& name, const std::string& value) {
  for (auto& header : response.Headers) {
    if (header.Name == name) {
      header.Value = value;
      return;
    }
  }
  response.Headers.push_back({name, value});
}

std::string TextOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no exception";
}

class FileFactoryPageBlobBasedTest : public testing::Test {
 protected:
  void SetUp() override {
    connection_ = QorTest::AzureConnectionString();
    if (connection_.empty()) GTEST_FAIL() << "no emulator";
    container_ = QorTest::UniqueStorageName("pb");
    rewriting_ = std::make_shared<RewritingTransport>(std::make_shared<QorAzureStorage::CurlHttpTransport>());
    scripted_ = std::make_shared<QorTest::ScriptedHttpTransport>(rewriting_);
    QorAzure::Filesystem::PageBlobFactoryOptions options;
    options.Transport = scripted_;
    options.Sleeper = [this](std::chrono::milliseconds pause) { pausedMilliseconds_ += pause.count(); };
    options.CopyPollInterval = std::chrono::milliseconds(1);
    options.CopyTimeout = std::chrono::milliseconds(200);
    factory_ = std::make_unique<FileFactoryPageBlobBased>(container_ + "/root", connection_, &stats_, options);
  }
  void TearDown() override {
    if (factory_) factory_->CleanupRemoteResources();
  }
  std::string P(const std::string& rest) const { return container_ + "/" + rest; }
  void Put(const std::string& path, const std::string& text) {
    bool created = false;
    auto file = factory_->OpenOrCreateWithParents(path, 0, created, session_);
    file->Write(0, text.size(), text.data(), FileIoOrigin::Start);
  }
  std::vector<std::string> List(const std::string& directory, bool files, bool directories, bool recursive) {
    std::vector<std::string> seen;
    factory_->ForEachFile(directory, ".failed", [&](const std::string& path) { seen.push_back(path); }, session_,
                          files, directories, recursive);
    return seen;
  }

  std::string connection_;
  std::string container_;
  std::shared_ptr<RewritingTransport> rewriting_;
  std::shared_ptr<QorTest::ScriptedHttpTransport> scripted_;
  QorTest::SessionStatsOnly stats_;
  boost::uuids::uuid session_{{3}};
  int64_t pausedMilliseconds_ = 0;
  std::unique_ptr<FileFactoryPageBlobBased> factory_;
};

TEST_F(FileFactoryPageBlobBasedTest, PathsNameBlobsOfTheContainerAndBadOnesAreRefusedBeforeAnyRequest) {
  Put(P("a/b.dat"), "hello");
  EXPECT_TRUE(factory_->FileExists(P("a\\b.dat"), session_));
  EXPECT_EQ(factory_->GetFileSize(container_ + "\\a\\b.dat", session_), 5u);
  EXPECT_THAT(List(P("a"), true, false, true), ElementsAre(P("a/b.dat")));

  EXPECT_THAT(TextOf([&] { factory_->FileExists(P("b.dat"), session_); }),
              testing::StartsWith("pathComponents.size() >= 3 && \"pathComponents.size() >= 3\"\n"));
  EXPECT_THAT(TextOf([&] { factory_->FileExists("d/a/b.dat", session_); }),
              testing::StartsWith("pathComponents.front() == _cloudBlobContainer->name() && "
                                 "\"pathComponents.front() == _cloudBlobContainer->name()\""));
  const size_t sent = scripted_->Requests().size();
  for (const std::string& bad : {P("a//b"), P("a/../b"), P("./b/c"), P("a/b\n"), P("a/\x01/c"), P("a/b/")}) {
    bool created = false;
    EXPECT_THROW(factory_->OpenOrCreateWithParents(bad, 0, created, session_), QorMisc::FilesystemException) << bad;
  }
  EXPECT_EQ(scripted_->Requests().size(), sent);
  // Text stays UTF-8 and is percent-encoded on the way.
  Put(P("ü dir/ñ #?%.dat"), "x");
  EXPECT_THAT(List(P("ü dir"), true, false, false), ElementsAre(P("ü dir/ñ #?%.dat")));
}

TEST_F(FileFactoryPageBlobBasedTest, OpeningFollowsTheCreateModes) {
  bool created = false;
  auto first = factory_->OpenOrCreateWithParents(P("d/f"), 0, created, session_);
  EXPECT_TRUE(created);
  EXPECT_EQ(first->GetSize(), 0u);
  first->Write(0, 3, "abc", FileIoOrigin::Start);
  factory_->OpenOrCreateWithParents(P("d/f"), 0, created, session_);
  EXPECT_FALSE(created);

  EXPECT_THAT(TextOf([&] { factory_->OpenOrCreateFile(P("d/f"), OpenMode::ReadWrite, CreateMode::CreateNew, session_); }),
              testing::StartsWith("File '" + P("d/f") + "' already exists."));
  EXPECT_EQ(factory_->OpenOrCreateFile(P("d/f"), OpenMode::Read, CreateMode::OpenExisting, session_)->GetSize(), 3u);
  EXPECT_EQ(factory_->OpenOrCreateFile(P("d/f"), OpenMode::ReadWrite, CreateMode::CreateAlways, session_)->GetSize(),
            0u);
  EXPECT_EQ(factory_->GetFileSize(P("d/f"), session_), 0u);

  for (const auto& open : std::vector<std::function<void()>>{
           [&] { factory_->OpenOrCreateFile(P("d/missing"), OpenMode::Read, CreateMode::OpenExisting, session_); },
           [&] { factory_->OpenSharedForReading(P("d/missing"), session_); },
           [&] { factory_->Rename(P("d/missing"), P("d/target"), session_); }}) {
    EXPECT_THAT(TextOf(open), testing::StartsWith("File '" + P("d/missing") + "' does not exist."));
  }
  EXPECT_FALSE(factory_->FileExists(P("d/missing"), session_));
  EXPECT_FALSE(factory_->FileExists(P("d/target"), session_));

  try {
    factory_->OpenOrCreateMemoryMappedFile(P("d/f"), OpenMode::ReadWrite, CreateMode::CreateAlways, session_);
    ADD_FAILURE() << "mapped";
  } catch (const QorMisc::InvalidOperationException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorInvalidOperation);
    EXPECT_THAT(e.what(), testing::StartsWith("Memory-mapping is not supprted by Azure page blobs"));
  }
  const auto stats = stats_.Of(session_);
  EXPECT_EQ(stats.PluginCounter27, 1u);  // one blob made by an open
}

// A create whose answer is lost (the service made the blob, then answered
// busy) is tried again and finds the blob there. Callers initialise what
// they are told is new (a ref-count log writes its header then, and takes a
// file said to be old for one that has it): the blob this open made, still
// empty, is reported made; one that someone filled meanwhile is not. Nor is
// one another creator made first (on shared storage another instance), whose
// refusal of this open's create was lost: it is just as empty, and both
// taking it for their own would have both initialise one file (a simple
// file created twice, each caller writing over the other). A CreateNew open
// whose create's answer was lost opens the blob it made, and refuses one
// another creator made.
TEST_F(FileFactoryPageBlobBasedTest, ABlobMadeByACreateWhoseAnswerWasLostIsReportedMade) {
  const QorAzureStorage::BlobClient client(
      std::make_shared<const QorAzureStorage::StorageAccount>(QorAzureStorage::StorageAccount::Parse(connection_)),
      std::make_shared<QorAzureStorage::CurlHttpTransport>());
  struct Case {
    const char* name;
    bool filledMeanwhile;
    bool madeByAnother;
    bool createNew;
    bool reportedMade;
  };
  int madeCount = 0;
  for (const Case& c : {Case{"o/lost", false, false, false, true}, Case{"o/filled", true, false, false, false},
                        Case{"o/another", false, true, false, false}, Case{"n/lost", false, false, true, true},
                        Case{"n/another", false, true, true, false}}) {
    SCOPED_TRACE(c.name);
    int lost = 0;
    bool anotherMade = false;
    rewriting_->rewrite = [&](const HttpRequest& request, HttpResponse& response) {
      // The other creator gets in between this open's look and its create.
      if (c.madeByAnother && request.Method == "HEAD" && response.Status == 404 && !anotherMade) {
        anotherMade = client.CreatePageBlobIfNotExists(container_, c.name, 0);
        return;
      }
      const bool create = std::any_of(request.Headers.begin(), request.Headers.end(),
                                      [](const auto& h) { return h.Name == "If-None-Match"; });
      if (!create || response.Status != (c.madeByAnother ? 409 : 201) || lost++ != 0) return;
      if (c.filledMeanwhile) {
        client.ResizePageBlob(container_, c.name, 512);
        client.PutPages(container_, c.name, 0, std::vector<uint8_t>(512, 'w'));
      }
      response.Status = 503;
    };
    bool created = !c.reportedMade;
    std::unique_ptr<QorMisc::Filesystem::IFile> file;
    std::string refusal;
    if (c.createNew) {
      refusal = TextOf(
          [&] { file = factory_->OpenOrCreateFile(P(c.name), OpenMode::ReadWrite, CreateMode::CreateNew, session_); });
      created = file != nullptr;
    } else {
      file = factory_->OpenOrCreateWithParents(P(c.name), 0, created, session_);
    }
    rewriting_->rewrite = nullptr;
    EXPECT_EQ(lost, 1) << "the create was answered busy once";
    EXPECT_EQ(anotherMade, c.madeByAnother);
    EXPECT_EQ(created, c.reportedMade) << refusal;
    EXPECT_EQ(pausedMilliseconds_, 1000) << "one retry";
    pausedMilliseconds_ = 0;
    madeCount += c.reportedMade ? 1 : 0;
    if (file == nullptr) {
      EXPECT_THAT(refusal, testing::HasSubstr("already exists"));
      continue;
    }
    EXPECT_EQ(file->GetSize(), 0u) << "no size entry was saved";
    // The mark a create leaves is gone with the first saved length.
    file->Write(0, 1, "x", FileIoOrigin::Start);
    EXPECT_THAT(client.GetProperties(container_, c.name).Metadata, ElementsAre(testing::Pair("size", "1")));
  }
  EXPECT_EQ(stats_.Of(session_).PluginCounter27, static_cast<uint64_t>(madeCount));  // blobs made by opens
}

// The transport itself may send a create again after the server did it but
// closed the connection unanswered: the second answer says the blob exists.
// The blob is still this open's own (empty, with its mark): made, and a
// CreateNew open opens it.
TEST_F(FileFactoryPageBlobBasedTest, ABlobMadeByACreateTheTransportSentTwiceIsReportedMade) {
  const QorAzureStorage::BlobClient client(
      std::make_shared<const QorAzureStorage::StorageAccount>(QorAzureStorage::StorageAccount::Parse(connection_)),
      std::make_shared<QorAzureStorage::CurlHttpTransport>());
  for (const bool createNew : {false, true}) {
    const std::string name = createNew ? "n/replayed" : "o/replayed";
    SCOPED_TRACE(name);
    int replayed = 0;
    rewriting_->replay = [&](const HttpRequest& request) {
      const bool create = std::any_of(request.Headers.begin(), request.Headers.end(),
                                      [](const auto& h) { return h.Name == "If-None-Match"; });
      return create && replayed++ == 0;
    };
    bool created = false;
    std::unique_ptr<QorMisc::Filesystem::IFile> file;
    std::string refusal;
    if (createNew) {
      refusal = TextOf(
          [&] { file = factory_->OpenOrCreateFile(P(name), OpenMode::ReadWrite, CreateMode::CreateNew, session_); });
      created = file != nullptr;
    } else {
      file = factory_->OpenOrCreateWithParents(P(name), 0, created, session_);
    }
    rewriting_->replay = nullptr;
    EXPECT_EQ(replayed, 1);
    EXPECT_TRUE(created) << refusal;
    ASSERT_NE(file, nullptr);
    file->Write(0, 1, "x", FileIoOrigin::Start);
    EXPECT_THAT(client.GetProperties(container_, name).Metadata, ElementsAre(testing::Pair("size", "1")));
  }
  EXPECT_EQ(stats_.Of(session_).PluginCounter27, 2u);  // blobs made by opens
}

// Of two opens racing on one name only the one whose create made the blob is
// told so: another's answer that the blob exists stays "not made" when its
// own create was refused, and when its blob was deleted and made again by the
// other before the transport sent its create a second time.
TEST_F(FileFactoryPageBlobBasedTest, OfTwoOpensRacingOnOneNameOnlyTheMakerIsToldItMadeTheBlob) {
  const QorAzureStorage::BlobClient client(
      std::make_shared<const QorAzureStorage::StorageAccount>(QorAzureStorage::StorageAccount::Parse(connection_)),
      std::make_shared<QorAzureStorage::CurlHttpTransport>());
  // The other opener: its own transport, so that nothing here rewrites it.
  FileFactoryPageBlobBased other(container_ + "/root", connection_, nullptr, {});
  struct Case {
    const char* name;
    bool createNew;
    bool remadeBeforeResend;  // else the other gets in before this create
  };
  for (const Case& c : {Case{"o/refused", false, false}, Case{"n/refused", true, false}, Case{"o/remade", false, true},
                        Case{"n/remade", true, true}}) {
    SCOPED_TRACE(c.name);
    bool otherCreated = false;
    bool otherOpened = false;
    const auto otherOpens = [&] {
      otherOpened = true;
      other.OpenOrCreateWithParents(P(c.name), 0, otherCreated, session_);
    };
    const auto isCreate = [](const HttpRequest& request) {
      return std::any_of(request.Headers.begin(), request.Headers.end(),
                         [](const auto& h) { return h.Name == "If-None-Match"; });
    };
    rewriting_->rewrite = [&](const HttpRequest& request, HttpResponse& response) {
      if (!c.remadeBeforeResend && !otherOpened && request.Method == "HEAD" && response.Status == 404) otherOpens();
    };
    rewriting_->replay = [&](const HttpRequest& request) {
      if (!c.remadeBeforeResend || otherOpened || !isCreate(request)) return false;
      // This create was done; its answer is lost, and before the transport
      // sends it again the blob is deleted and the other makes it anew.
      EXPECT_TRUE(client.DeleteBlob(container_, c.name));
      otherOpens();
      return true;
    };
    bool created = false;
    std::unique_ptr<QorMisc::Filesystem::IFile> file;
    std::string refusal;
    if (c.createNew) {
      refusal = TextOf(
          [&] { file = factory_->OpenOrCreateFile(P(c.name), OpenMode::ReadWrite, CreateMode::CreateNew, session_); });
      EXPECT_EQ(file, nullptr);
      EXPECT_THAT(refusal, testing::HasSubstr("already exists"));
    } else {
      file = factory_->OpenOrCreateWithParents(P(c.name), 0, created, session_);
      EXPECT_FALSE(created);
    }
    rewriting_->rewrite = nullptr;
    rewriting_->replay = nullptr;
    EXPECT_TRUE(otherOpened);
    EXPECT_TRUE(otherCreated);
  }
  EXPECT_EQ(stats_.Of(session_).PluginCounter27, 0u);  // blobs made by this factory's opens
}

// The length a caller sizes its reads by never reaches past the blob, whatever
// its "size" entry says.
TEST_F(FileFactoryPageBlobBasedTest, AFileSizePastTheBlobIsCutToTheBlob) {
  Put(P("d/f"), "hello");
  const QorAzureStorage::BlobClient client(
      std::make_shared<const QorAzureStorage::StorageAccount>(QorAzureStorage::StorageAccount::Parse(connection_)),
      std::make_shared<QorAzureStorage::CurlHttpTransport>());
  for (const char* size : {"4096", "-1"}) {
    client.SetMetadata(container_, "d/f", {{"size", size}});
    EXPECT_EQ(factory_->GetFileSize(P("d/f"), session_), 512u) << size;
  }
}

TEST_F(FileFactoryPageBlobBasedTest, ListingHonoursItsFlagsAndRemoveAllTakesTheTree) {
  for (const std::string name : {"a/x", "a/b/y", "a/z.failed", "a/b/c/w", "ab/v"}) Put(P(name), name);
  EXPECT_THAT(List(P("a"), true, false, true), ElementsAre(P("a/b/c/w"), P("a/b/y"), P("a/x")));
  EXPECT_THAT(List(P("a"), false, true, true), ElementsAre(P("a/b"), P("a/b/c")));
  EXPECT_THAT(List(P("a"), true, true, false), ElementsAre(P("a/b"), P("a/x")));
  EXPECT_TRUE(List(P("nothing"), true, true, true).empty());
  EXPECT_FALSE(factory_->IsDirectoryEmpty(P("a/b"), session_));
  EXPECT_TRUE(factory_->DirectoryExists(P("never"), session_));

  factory_->RemoveAll(P("a"), session_);
  EXPECT_TRUE(factory_->IsDirectoryEmpty(P("a"), session_));
  EXPECT_THAT(List(P("ab"), true, false, true), ElementsAre(P("ab/v")));
  EXPECT_EQ(stats_.Of(session_).PluginCounter29, 4u);
}

TEST_F(FileFactoryPageBlobBasedTest, RenameWaitsForTheCopyAndKeepsTheSourceWhenItFails) {
  Put(P("r/source"), "content");
  factory_->Rename(P("r/source"), P("r/target"), session_);
  EXPECT_FALSE(factory_->FileExists(P("r/source"), session_));
  auto moved = factory_->OpenSharedForReading(P("r/target"), session_);
  std::string text(7, ' ');
  moved->Read(0, 7, text.data(), FileIoOrigin::Start);
  EXPECT_EQ(text, "content");

  struct Case {
    std::vector<std::string> states;  // the copy answer, then each poll
    bool moves;
    std::string failure;
  };
  const std::string failed = "Failed to rename blob " + P("r/target") + " to blob " + P("r/again");
  for (const Case& c : {Case{{"pending", "pending", "success"}, true, ""}, Case{{"pending", "aborted"}, false, failed},
                        Case{{"failed"}, false, failed}, Case{{"pending"}, false, failed + ": the copy did not finish"}}) {
    size_t answer = 0;
    rewriting_->rewrite = [&](const HttpRequest& request, HttpResponse& response) {
      const bool copy = std::any_of(request.Headers.begin(), request.Headers.end(),
                                    [](const auto& h) { return h.Name == "x-ms-copy-source"; });
      if (!copy && !(request.Method == "HEAD" && request.Url.find("/r/again") != std::string::npos)) return;
      SetHeader(response, "x-ms-copy-status", c.states[std::min(answer++, c.states.size() - 1)]);
    };
    if (c.moves) {
      factory_->Rename(P("r/target"), P("r/again"), session_);
      EXPECT_FALSE(factory_->FileExists(P("r/target"), session_));
      rewriting_->rewrite = nullptr;
      factory_->Rename(P("r/again"), P("r/target"), session_);
    } else {
      EXPECT_THAT(TextOf([&] { factory_->Rename(P("r/target"), P("r/again"), session_); }),
                  testing::StartsWith(c.failure));
      EXPECT_TRUE(factory_->FileExists(P("r/target"), session_)) << c.failure;
    }
    rewriting_->rewrite = nullptr;
  }
}

TEST_F(FileFactoryPageBlobBasedTest, TransientFailuresAreRetriedAndOthersConverted) {
  Put(P("e/f"), "x");
  {
    QorTest::LogCapture log;
    scripted_->Script(ScriptedOutcome::Answer(503, "ServerBusy", "busy"));
    scripted_->Script(ScriptedOutcome::Answer(503, "ServerBusy", "busy"));
    EXPECT_TRUE(factory_->FileExists(P("e/f"), session_));
    const auto records = log.Records();
    const auto warnings = QorTest::LogCapture::Find(records, "Got retryable error");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].text, "Got retryable error 503, will try again in 1 seconds file " + P("e/f") +
                                    " function get_directory_reference,get_page_blob_reference,exists");
    EXPECT_EQ(warnings[0].functionName,
              "QorAzure::Filesystem::FileFactoryPageBlobBased::ExecuteWithAzureErrorConversion");
    EXPECT_TRUE(QorTest::LogCapture::Find(records, "Action: File manipulations").empty());
    EXPECT_EQ(pausedMilliseconds_, 2000);
  }
  {
    QorTest::LogCapture log;
    scripted_->Script(ScriptedOutcome::Fail(QorAzureStorage::TransportFailure::Timeout));
    EXPECT_TRUE(factory_->FileExists(P("e/f"), session_));
    const auto records = log.Records();
    EXPECT_EQ(QorTest::LogCapture::Find(records, "Action: File manipulations. Http status: 0 function").size(), 1u);
    EXPECT_EQ(QorTest::LogCapture::Find(records, "Got retryable error 12002,").size(), 1u);
  }
  scripted_->Script(ScriptedOutcome::Answer(404, "BlobNotFound", "The specified blob does not exist."));
  try {
    factory_->RemoveAll(P("e"), session_);
    ADD_FAILURE() << "no failure";
  } catch (const QorMisc::FilesystemException& e) {
    EXPECT_THAT(e.what(), testing::StartsWith("Azure storage error occurred. HTTP status code: 404, Extended error "
                                              "message The specified blob does not exist., code BlobNotFound, "
                                              "Inner exception what \n"));
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorAzureStorageError);
  }
  scripted_->Script(ScriptedOutcome::Answer(403, "AuthorizationFailure", "denied"));
  EXPECT_THROW(factory_->RemoveFile(P("e/f"), session_), QorMisc::FilesystemException);
  // A storage that cannot be reached answers with the cloud storage's code.
  scripted_->Script(ScriptedOutcome::Fail(QorAzureStorage::TransportFailure::Refused));
  try {
    factory_->RemoveFile(P("e/f"), session_);
    ADD_FAILURE() << "no failure";
  } catch (const QorMisc::FilesystemException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorAzureStorageError);
  }
  EXPECT_TRUE(factory_->FileExists(P("e/f"), session_));
  EXPECT_GT(factory_->GetLastWriteTime(P("e/f")), 1600000000);
}

TEST_F(FileFactoryPageBlobBasedTest, CleanupRemovesTheContainerAndASecondCleanupFindsNothing) {
  Put(P("k/f"), "x");
  factory_->CleanupRemoteResources();
  factory_->CleanupRemoteResources();
  EXPECT_FALSE(factory_->FileExists(P("k/f"), session_));
  EXPECT_THROW(Put(P("k/f"), "y"), QorMisc::FilesystemException);
  factory_->MakeSurePathExist(P("k"), session_);
  EXPECT_FALSE(factory_->FileExists(P("k/f"), session_));
}

}  // namespace FileFactoryPageBlobBasedTest
