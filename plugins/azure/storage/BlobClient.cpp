/*
 * Turns blob operations into signed REST requests and checks the answers before callers see them.
 * An operation builds path, query and headers, passes them to sender_ with the status codes it
 * accepts, and reads its result from the status, the headers or an XML body. Where a missing or
 * already existing object is an expected outcome, 404 or 409 is among the accepted codes and
 * becomes false. Unusable answers end in StorageException, and arguments that fail a check end in
 * StorageArgumentException before anything is sent.
 */
#include "plugins/azure/storage/BlobClient.h"

#include "plugins/azure/storage/StorageException.h"
#include "plugins/azure/storage/UriEncoding.h"

#include <pugixml.hpp>

#include <cctype>
#include <charconv>
#include <iomanip>
#include <locale>
#include <cstring>
#include <sstream>
#include <string_view>

namespace QorAzureStorage {

namespace {

[[noreturn]] void ThrowBadAnswer(const std::string& what) {
  throw StorageException(TransportFailure::Other, "Answer " + what);
}

// The whole text must be the number: "12abc" is no size of 12.
uint64_t ParseUnsigned(const std::string* text, const char* what) {
  uint64_t value = 0;
  if (text == nullptr) ThrowBadAnswer(std::string("without a valid ") + what);
  const char* end = text->data() + text->size();
  // from_chars takes no sign or leading blank for an unsigned value and reports overflow in ec, so
  // " 12", "-1" and 2^64 are refused along with trailing text.
  const auto parsed = std::from_chars(text->data(), end, value);
  if (text->empty() || parsed.ec != std::errc() || parsed.ptr != end) {
    ThrowBadAnswer(std::string("without a valid ") + what);
  }
  return value;
}

// "bytes <first>-<last>/<total>" of a partial answer must be the range asked
// for: bytes of another range would be taken for the ones asked.
void CheckContentRange(const HttpResponse& response, uint64_t first, uint64_t last) {
  const std::string* header = response.FindHeader("Content-Range");
  constexpr std::string_view unit = "bytes ";
  if (header == nullptr || header->compare(0, unit.size(), unit) != 0) ThrowBadAnswer("without its range");
  // For "bytes 512-1023/4096" the dash is at 9 and the slash at 14, which gives 512 and 1023. The
  // total after the slash is not looked at, so "*" there is accepted.
  const size_t dash = header->find('-', unit.size());
  const size_t slash = header->find('/', unit.size());
  if (dash == std::string::npos || slash == std::string::npos || slash < dash) ThrowBadAnswer("without its range");
  const std::string firstText = header->substr(unit.size(), dash - unit.size());
  const std::string lastText = header->substr(dash + 1, slash - dash - 1);
  if (ParseUnsigned(&firstText, "range") != first || ParseUnsigned(&lastText, "range") != last) {
    ThrowBadAnswer("of range " + *header + " to a read of bytes " + std::to_string(first) + "-" + std::to_string(last));
  }
}

// "Sun, 06 Nov 1994 08:49:37 GMT" as seconds since the epoch; 0 when it does
// not parse.
std::time_t ParseHttpDate(const std::string* text) {
  if (text == nullptr) return 0;
  std::tm utc{};
  std::istringstream stream(*text);
  // Day and month names are English in HTTP, so the stream must not follow the global locale.
  stream.imbue(std::locale::classic());
  stream >> std::get_time(&utc, "%a, %d %b %Y %H:%M:%S");
  if (stream.fail()) return 0;
  // The zone text is left unread and the fields are taken as UTC; mktime would shift them by the
  // local zone. The date above gives 784111777.
  return timegm(&utc);
}

// A document of another kind would read as an empty list: its root must be
// the one asked for.
pugi::xml_document ParseXml(const HttpResponse& response, const char* root) {
  pugi::xml_document document;
  if (!document.load_buffer(response.Body.data(), response.Body.size())) {
    throw StorageException(TransportFailure::Other, "Answer body is not valid XML");
  }
  if (!document.child(root)) ThrowBadAnswer(std::string("body is not ") + root);
  return document;
}

// The marker of the next listing page. One that names the page just read
// would make the listing go round for good.
std::string NextMarker(const pugi::xml_node& results, const std::string& sent) {
  // An absent element reads as an empty string, which ends the listing. The emptiness test below
  // is needed because the first request has an empty marker too: a one-page listing would
  // otherwise count as a repeat.
  std::string marker = results.child_value("NextMarker");
  if (!marker.empty() && marker == sent) ThrowBadAnswer("names the listing page just read as the next one");
  return marker;
}

// Names and values go into x-ms-meta- headers, where a line break would end the header early.
// "_a1" passes; "1a", "a-b" and an empty name fail; an empty value passes. Bytes of 0x80 and above
// fail whether char is signed or not.
void CheckMetadata(const std::map<std::string, std::string>& metadata) {
  for (const auto& [name, value] : metadata) {
    bool valid = !name.empty() && (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_');
    for (const char c : name) valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
    for (const char c : value) valid = valid && c >= 0x20 && c < 0x7F;
    if (!valid) throw StorageArgumentException("Blob metadata must be identifiers with printable ASCII values");
  }
}

void CheckPageAligned(uint64_t value, const char* what) {
  if (value % BlobClient::PageSize != 0) {
    throw StorageArgumentException(std::string("Page blob ") + what + " must be a multiple of 512");
  }
}

// Built by appending: GCC 12 warns falsely (-Wrestrict) on "/" + string
// once inlined into a loop.
std::string ContainerPath(const std::string& container) {
  std::string path(1, '/');
  path += EncodePathSegment(container);
  return path;
}

}  // namespace

BlobClient::BlobClient(std::shared_ptr<const StorageAccount> account, std::shared_ptr<IHttpTransport> transport)
    : sender_(std::move(account), std::move(transport), SignedService::Blob) {}

std::string BlobClient::Path(const std::string& container, const std::string& blob) const {
  return "/" + EncodePathSegment(container) + "/" + EncodeBlobPath(blob);
}

bool BlobClient::CreateContainer(const std::string& container) const {
  const auto response = sender_.Send({"PUT", ContainerPath(container), {{"restype", "container"}}, {}}, {201, 409});
  // 409 also answers other conflicts, such as a container still being deleted, so the error code
  // is checked before false is returned for "already there".
  StorageRequestSender::RefuseConflictOtherThan(response, "ContainerAlreadyExists");
  return response.Status == 201;
}

// Returns false when there was nothing to delete, so a repeated deletion is no error. The service
// removes the container after its 202, so the name can stay taken for a while.
bool BlobClient::DeleteContainer(const std::string& container) const {
  const auto response = sender_.Send({"DELETE", ContainerPath(container), {{"restype", "container"}}, {}}, {202, 404});
  return response.Status == 202;
}

// The first request carries no marker, later ones carry the marker of the page before, and the
// prefix goes with each of them. A failure on a later page throws, so no partial list gets out.
std::vector<std::string> BlobClient::ListBlobs(const std::string& container, const std::string& prefix) const {
  std::vector<std::string> names;
  std::string marker;
  do {
    SignableRequest request{"GET", ContainerPath(container), {{"restype", "container"}, {"comp", "list"}}, {}};
    if (!prefix.empty()) request.Query.emplace_back("prefix", prefix);
    if (!marker.empty()) request.Query.emplace_back("marker", marker);
    const auto response = sender_.Send(std::move(request), {200});
    const auto document = ParseXml(response, "EnumerationResults");
    const auto results = document.child("EnumerationResults");
    for (const auto blob : results.child("Blobs").children("Blob")) {
      // Callers act on what is listed (deleting a directory's blobs, say):
      // a name outside the prefix asked for is not one of them.
      std::string name = blob.child_value("Name");
      if (name.empty() || name.compare(0, prefix.size(), prefix) != 0) {
        ThrowBadAnswer("lists a blob outside the prefix asked for");
      }
      names.push_back(std::move(name));
    }
    marker = NextMarker(results, marker);
  } while (!marker.empty());
  return names;
}

// Same paging as ListBlobs without a prefix, but with sizes. A blob with no readable
// Content-Length fails the call instead of counting as 0, which would make a sum over the list too
// small.
std::vector<BlobItem> BlobClient::ListBlobItems(const std::string& container) const {
  std::vector<BlobItem> items;
  std::string marker;
  do {
    SignableRequest request{"GET", ContainerPath(container), {{"restype", "container"}, {"comp", "list"}}, {}};
    if (!marker.empty()) request.Query.emplace_back("marker", marker);
    const auto response = sender_.Send(std::move(request), {200});
    const auto document = ParseXml(response, "EnumerationResults");
    const auto results = document.child("EnumerationResults");
    for (const auto blob : results.child("Blobs").children("Blob")) {
      const std::string size = blob.child("Properties").child_value("Content-Length");
      items.push_back({blob.child_value("Name"), ParseUnsigned(&size, "Content-Length")});
    }
    marker = NextMarker(results, marker);
  } while (!marker.empty());
  return items;
}

// Stages one block; the blob's readable content does not change until a committed block list names
// it. An empty contentMd5 sends no checksum, while a given one lets the service refuse bytes
// damaged on the way.
void BlobClient::PutBlock(const std::string& container, const std::string& blob, const std::string& blockId,
                          std::span<const uint8_t> bytes, const std::string& contentMd5) const {
  SignableRequest request{"PUT", Path(container, blob), {{"comp", "block"}, {"blockid", blockId}}, {}};
  if (!contentMd5.empty()) request.Headers.push_back({"Content-MD5", contentMd5});
  sender_.Send(std::move(request), {201}, bytes);
}

void BlobClient::PutBlockList(const std::string& container, const std::string& blob,
                              const std::vector<BlockListItem>& blocks) const {
  pugi::xml_document document;
  document.append_child(pugi::node_declaration).append_attribute("version") = "1.0";
  auto list = document.append_child("BlockList");
  for (const auto& block : blocks) {
    const char* element = block.Mode == BlockMode::Committed     ? "Committed"
                          : block.Mode == BlockMode::Uncommitted ? "Uncommitted"
                                                                 : "Latest";
    list.append_child(element).text().set(block.Id.c_str());
  }
  std::ostringstream text;
  document.save(text, "", pugi::format_raw | pugi::format_no_declaration);
  const std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>" + text.str();
  sender_.Send({"PUT", Path(container, blob), {{"comp", "blocklist"}}, {{"Content-Type", "application/xml"}}}, {201},
               std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

std::vector<BlockInfo> BlobClient::GetBlockList(const std::string& container, const std::string& blob,
                                                BlockListFilter filter) const {
  const char* type = filter == BlockListFilter::Committed     ? "committed"
                     : filter == BlockListFilter::Uncommitted ? "uncommitted"
                                                              : "all";
  const auto response =
      sender_.Send({"GET", Path(container, blob), {{"comp", "blocklist"}, {"blocklisttype", type}}, {}}, {200});
  const auto document = ParseXml(response, "BlockList");
  std::vector<BlockInfo> blocks;
  const auto list = document.child("BlockList");
  // The committed blocks come first in the result, whatever the order in the answer. A section
  // that the filter left out is absent and adds nothing, so one loop serves the three filters.
  for (const auto& [element, committed] : {std::pair{"CommittedBlocks", true}, std::pair{"UncommittedBlocks", false}}) {
    for (const auto block : list.child(element).children("Block")) {
      const std::string size = block.child_value("Size");
      blocks.push_back({block.child_value("Name"), ParseUnsigned(&size, "block size"), committed});
    }
  }
  return blocks;
}

// Everything comes from the headers of a HEAD answer. The size must be there and readable, while a
// bad date becomes 0. 404 is not among the accepted codes; use Exists to test for a blob.
BlobProperties BlobClient::GetProperties(const std::string& container, const std::string& blob) const {
  const auto response = sender_.Send({"HEAD", Path(container, blob), {}, {}}, {200});
  BlobProperties properties;
  properties.Size = ParseUnsigned(response.FindHeader("Content-Length"), "Content-Length");
  properties.LastModified = ParseHttpDate(response.FindHeader("Last-Modified"));
  if (const std::string* type = response.FindHeader("x-ms-blob-type")) properties.BlobType = *type;
  if (const std::string* copy = response.FindHeader("x-ms-copy-status")) properties.CopyStatus = *copy;
  constexpr std::string_view metaPrefix = "x-ms-meta-";
  for (const HttpHeader& header : response.Headers) {
    if (header.Name.size() > metaPrefix.size() && header.Name.compare(0, metaPrefix.size(), metaPrefix) == 0) {
      properties.Metadata[header.Name.substr(metaPrefix.size())] = header.Value;
    }
  }
  return properties;
}

bool BlobClient::Exists(const std::string& container, const std::string& blob) const {
  return sender_.Send({"HEAD", Path(container, blob), {}, {}}, {200, 404}).Status == 200;
}

uint64_t BlobClient::DownloadRange(const std::string& container, const std::string& blob, uint64_t offset,
                                   std::span<uint8_t> target) const {
  // An empty target has no last byte, and size - 1 would wrap, so nothing is asked. The range
  // below is inclusive: 100 bytes at offset 512 are "bytes=512-611".
  if (target.empty()) return 0;
  const std::string range = "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + target.size() - 1);
  const auto response =
      sender_.Send({"GET", Path(container, blob), {}, {{"x-ms-range", range}}}, {200, 206}, {}, target);
  // A 200 carries the whole blob from its start: it fits the read only when
  // the read starts there too (its length is checked below).
  if (response.Status == 200 && offset != 0) ThrowBadAnswer("to a ranged read is the whole blob");
  // A read past the end of the blob comes back as a shorter range and fails here: 100 bytes at
  // offset 950 of a 1000-byte blob are answered with 950-999, not 950-1049.
  if (response.Status == 206) CheckContentRange(response, offset, offset + target.size() - 1);
  if (response.TargetBytes != target.size()) {
    throw StorageException(TransportFailure::Other, "Ranged read returned " + std::to_string(response.TargetBytes) +
                                                        " of " + std::to_string(target.size()) + " bytes");
  }
  return response.TargetBytes;
}

std::vector<uint8_t> BlobClient::Download(const std::string& container, const std::string& blob) const {
  const auto response = sender_.Send({"GET", Path(container, blob), {}, {}}, {200});
  return std::vector<uint8_t>(response.Body.begin(), response.Body.end());
}

// Without the snapshots header the service refuses to delete a blob that has snapshots. False
// means that there was nothing to delete.
bool BlobClient::DeleteBlob(const std::string& container, const std::string& blob) const {
  return sender_.Send({"DELETE", Path(container, blob), {}, {{"x-ms-delete-snapshots", "include"}}}, {202, 404})
             .Status == 202;
}

// Overwrites a blob of that name, since no If-None-Match is sent; CreatePageBlobIfNotExists is the
// one that keeps it. The new pages read as zeros.
void BlobClient::CreatePageBlob(const std::string& container, const std::string& blob, uint64_t size) const {
  CheckPageAligned(size, "size");
  sender_.Send({"PUT",
                Path(container, blob),
                {},
                {{"x-ms-blob-type", "PageBlob"}, {"x-ms-blob-content-length", std::to_string(size)}}},
               {201});
}

void BlobClient::PutPages(const std::string& container, const std::string& blob, uint64_t offset,
                          std::span<const uint8_t> bytes) const {
  // The alignment is checked before the empty test, so an odd offset is refused even with no
  // bytes. Offset 512 with 1024 bytes writes the range 512-1535.
  CheckPageAligned(offset, "offset");
  CheckPageAligned(bytes.size(), "length");
  if (bytes.empty()) return;
  const std::string range = "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + bytes.size() - 1);
  sender_.Send({"PUT", Path(container, blob), {{"comp", "page"}}, {{"x-ms-page-write", "update"}, {"x-ms-range", range}}},
               {201}, bytes);
}

bool BlobClient::CreatePageBlobIfNotExists(const std::string& container, const std::string& blob, uint64_t size,
                                           const std::map<std::string, std::string>& metadata) const {
  CheckPageAligned(size, "size");
  CheckMetadata(metadata);
  // If-None-Match "*" makes the existence test and the creation one step at the service, so of two
  // concurrent creators one gets true. When the blob exists, its size and metadata stay as they
  // are and the arguments are not applied.
  SignableRequest request{
      "PUT",
      Path(container, blob),
      {},
      {{"If-None-Match", "*"}, {"x-ms-blob-type", "PageBlob"}, {"x-ms-blob-content-length", std::to_string(size)}}};
  for (const auto& [name, value] : metadata) request.Headers.push_back({"x-ms-meta-" + name, value});
  const auto response = sender_.Send(std::move(request), {201, 409});
  StorageRequestSender::RefuseConflictOtherThan(response, "BlobAlreadyExists");
  return response.Status == 201;
}

// Replaces the blob's whole metadata: a name left out of the map is removed, so to change one
// value pass the others from GetProperties as well.
void BlobClient::SetMetadata(const std::string& container, const std::string& blob,
                             const std::map<std::string, std::string>& metadata) const {
  CheckMetadata(metadata);
  SignableRequest request{"PUT", Path(container, blob), {{"comp", "metadata"}}, {}};
  for (const auto& [name, value] : metadata) request.Headers.push_back({"x-ms-meta-" + name, value});
  sender_.Send(std::move(request), {200});
}

// 202 means that the copy was accepted, not that it is finished. While the status is "pending",
// poll CopyStatus from GetProperties on the target blob before using it. An empty result means
// that the answer named no status.
std::string BlobClient::StartCopy(const std::string& container, const std::string& sourceBlob,
                                  const std::string& targetBlob) const {
  const std::string source = sender_.ServiceEndpoint().Origin() + Path(container, sourceBlob);
  const auto response =
      sender_.Send({"PUT", Path(container, targetBlob), {}, {{"x-ms-copy-source", source}}}, {202});
  const std::string* status = response.FindHeader("x-ms-copy-status");
  return status != nullptr ? *status : std::string();
}

// Shrinking drops the pages beyond the new size; growing adds pages that read as zeros.
void BlobClient::ResizePageBlob(const std::string& container, const std::string& blob, uint64_t size) const {
  CheckPageAligned(size, "size");
  sender_.Send({"PUT", Path(container, blob), {{"comp", "properties"}}, {{"x-ms-blob-content-length", std::to_string(size)}}},
               {200});
}

// Pages not listed were never written or were cleared, and read as zeros. Both ends are inclusive:
// 0-511 is one page, so a length is last - first + 1, which a reversed range would make wrap.
std::vector<PageRange> BlobClient::GetPageRanges(const std::string& container, const std::string& blob) const {
  const auto response = sender_.Send({"GET", Path(container, blob), {{"comp", "pagelist"}}, {}}, {200});
  const auto document = ParseXml(response, "PageList");
  std::vector<PageRange> ranges;
  for (const auto range : document.child("PageList").children("PageRange")) {
    const std::string firstText = range.child_value("Start");
    const std::string lastText = range.child_value("End");
    const uint64_t first = ParseUnsigned(&firstText, "page range");
    const uint64_t last = ParseUnsigned(&lastText, "page range");
    if (last < first) ThrowBadAnswer("with a page range that ends before it starts");
    ranges.push_back({first, last});
  }
  return ranges;
}

}  // namespace QorAzureStorage
